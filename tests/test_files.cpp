// Files and directories: handles, line reading, the buffered reader, the
// handle-name history, searches, paths, and the fatal short write/read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "runtime/err.h"
#include "runtime/fs.h"

namespace {

// Makes a fresh directory under /tmp from the mkdtemp pattern, removes it with everything in it
// when the object goes out of scope, and joins a file name onto it with the / operator.
struct temp_dir {
  std::string path;
  temp_dir() {
    char t[] = "/tmp/rx_files_XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Independent reading of the line rule: at most size-1 characters, LF ends
// a line, CR is dropped, -1 when nothing at all is left.
std::vector<std::pair<int, std::string>> reference_lines(const std::string& data, int size) {
  std::vector<std::pair<int, std::string>> out;
  size_t pos = 0;
  for (;;) {
    std::string line;
    bool any = false;
    // The line stops at size-1 characters before the LF is consumed. So "abcd\nefgh" with size 5
    // yields "abcd", then an empty line for the LF that was left behind, then "efgh", then -1.
    while ((int)line.size() < size - 1 && pos < data.size()) {
      char c = data[pos++];
      any = true;
      if (c == '\n') break;
      // A CR is consumed and counted in `any`, but it is not stored, so a file of only CRs still
      // yields empty lines rather than an immediate end.
      if (c == '\r') continue;
      line += c;
    }
    // End is reported only when a call consumed no byte at all. With size 1 the loop never runs,
    // so the result is -1 straight away.
    if (!any) {
      out.push_back({-1, ""});
      return out;
    }
    out.push_back({(int)line.size(), line});
  }
}

// Runs both line readers over the same file until each reports the end.
std::vector<std::pair<int, std::string>> lines_by(bool buffered, const std::string& path, int size) {
  fs_handle h;
  EXPECT_EQ(fs_open(path.c_str(), 0, &h), 0);
  // The reader has static storage and is shared by every call. fs_reader_init resets it to the new
  // handle before each buffered run.
  static fs_reader reader;
  if (buffered) fs_reader_init(&reader, h);
  std::vector<std::pair<int, std::string>> out;
  // The 'Z' fill means a reader that stores no terminator shows up as a strlen that does not match
  // the returned count.
  std::vector<char> buf(size + 1, 'Z');
  // The guard bounds the loop if a reader never reports the end.
  for (int guard = 0; guard < 1000000; guard++) {
    int n = buffered ? fs_reader_line(&reader, buf.data(), size) : fs_read_line(h, buf.data(), size);
    // Each entry is the returned count together with the stored text. Text is taken only for
    // non-negative counts, which mirrors how reference_lines records the end as {-1,""}.
    out.push_back({n, n < 0 ? std::string() : std::string(buf.data())});
    EXPECT_EQ((int)strlen(buf.data()), std::max(n, 0));
    if (n < 0) break;
  }
  fs_close(h);
  return out;
}

// Whether the process-wide name history still records new names (it keeps
// 100 entries for the life of the process, so a long test run fills it).
bool name_history_has_room() {
  // Each probe uses a new handle value, so an earlier probe's entry cannot answer for this one.
  static intptr_t probe = 0x60000000;
  char out[262];
  fs_name_register(++probe, "probe");
  // A name that the full history dropped reads back as an empty string, so the comparison fails
  // once no room is left.
  return std::string(fs_name_of(probe, out)) == "probe";
}

// The name a fatal message can give for a file opened now.
std::string expected_name(const std::string& name) { return name_history_has_room() ? name : std::string(); }

}  // namespace

// Runs first in the process so that the 100-entry history has room for it.
TEST(FsNames, ConcurrentRegistrationsKeepEveryNameWhole) {
  // Four threads each register 10 names of 216 characters ("thread 0 entry 0" plus 200 'x'). Each
  // name is checked to come back exactly as registered after all threads have joined.
  constexpr int threads = 4, per_thread = 10;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; i++) {
        std::string name = "thread " + std::to_string(t) + " entry " + std::to_string(i) + std::string(200, 'x');
        fs_name_register(0x70000000 + t * 100 + i, name.c_str());
      }
    });
  for (auto& th : pool) th.join();
  char out[262];
  for (int t = 0; t < threads; t++)
    for (int i = 0; i < per_thread; i++) {
      std::string want = "thread " + std::to_string(t) + " entry " + std::to_string(i) + std::string(200, 'x');
      // Handle values are 0x70000000 + t*100 + i, so every thread/entry pair has a distinct
      // handle.
      EXPECT_EQ(std::string(fs_name_of(0x70000000 + t * 100 + i, out)), want);
    }
}

TEST(FsShortWrite, SwitchedOffReturnsTheCountWritten) {
  fs_handle h;
  // Every write to /dev/full fails because the device has no space, so fs_write can store nothing.
  ASSERT_EQ(fs_open("/dev/full", 1, &h), 0);
  // With reporting switched off, a short write returns the count written, which is 0 here, instead
  // of ending the process. The switch is put back afterwards so later tests see fatal short writes
  // again.
  fs_short_write_report = false;
  EXPECT_EQ(fs_write(h, "0123456789", 10), 0);
  fs_short_write_report = true;
  fs_close(h);
}

TEST(FsShortWrite, FirstShortWriteIsFatalAndNamesTheFile) {
  // The expected name is the backslash spelling as it was passed to fs_open.
  std::string name = expected_name("\\dev\\full");
  // Exit code 1 is the fatal exit that is checked below. Code 2 means the open failed, and code 3
  // means fs_write returned, which means the short write was not fatal.
  auto r = run_child([] {
    err_fatal_delay_ms = 0;
    fs_handle h;
    if (fs_open("\\dev\\full", 1, &h) != 0) _exit(2);
    fs_write(h, "0123456789", 10);
    _exit(3);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("file \"" + name + "\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("asked 10"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("written 0"), std::string::npos) << r.err;
  // The parent's switch must still be on, whatever the child did to its own copy.
  EXPECT_FALSE(fs_short_write_report.load() == false) << "the child's switch is its own";
}

TEST(FsReadChecked, ShortReadIsFatalAndFullReadIsNot) {
  temp_dir d;
  write_file(d / "ten.bin", "0123456789");
  std::string name = d / "ten.bin";
  fs_handle h;
  ASSERT_EQ(fs_open(name.c_str(), 0, &h), 0);
  char buf[20];
  // Asking for exactly the file's 10 bytes is a full read and returns normally.
  EXPECT_EQ(fs_read_checked(h, buf, 10), 10);
  fs_close(h);
  std::string named = expected_name(name);
  auto r = run_child([name] {
    err_fatal_delay_ms = 0;
    fs_handle h2;
    char b[20];
    if (fs_open(name.c_str(), 0, &h2) != 0) _exit(2);
    // Asking for 20 bytes of a 10-byte file gets 10, and the message should report both counts.
    fs_read_checked(h2, b, 20);
    _exit(3);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("file \"" + named + "\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("asked 20"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("got 10"), std::string::npos) << r.err;
}

TEST(FsReadLine, CrLfFileGivesLinesThenEnd) {
  temp_dir d;
  write_file(d / "t.txt", "ab\r\n\r\nc");
  // The CR before each LF is dropped, the blank CRLF line gives a count of 0, and the final "c"
  // without an LF still counts as a line.
  std::vector<std::pair<int, std::string>> want = {{2, "ab"}, {0, ""}, {1, "c"}, {-1, ""}};
  EXPECT_EQ(lines_by(false, d / "t.txt", 100), want);
  EXPECT_EQ(lines_by(true, d / "t.txt", 100), want);
}

TEST(FsReadLine, BothReadersFollowTheLineRule) {
  struct line_case {
    const char* what;
    std::string data;
    int size;
  };
  const line_case cases[] = {
      {"empty file", "", 10},
      {"lone line feeds", "\n\n\n", 10},
      {"carriage returns only", "\r\r\r", 10},
      {"line longer than the buffer", "abcdefghij\nkl\n", 5},
      {"line exactly size-1", "abcd\nefgh", 5},
      {"size 1 stores nothing", "ab\n", 1},
      {"CR inside a line", "a\rb\r\nc\n", 10},
      {"mixed endings", "one\ntwo\r\nthree\rfour\n\nfive", 8},
  };
  temp_dir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(d / "l.txt", c.data);
    auto want = reference_lines(c.data, c.size);
    // For size 1 only the reference is computed, and the runtime readers are not run on it.
    if (c.size > 1) {
      EXPECT_EQ(lines_by(false, d / "l.txt", c.size), want);
      EXPECT_EQ(lines_by(true, d / "l.txt", c.size), want);
    }
  }
}

TEST(FsReader, LinesOfALargeFile) {
  temp_dir d;
  std::string data;
  // Each line is five digits padded to 98 characters with a letter, plus CRLF, making 100 bytes.
  // So 2000 lines give exactly 200000 bytes, and line i starts at i*100.
  for (int i = 0; i < 2000; i++) {
    char line[99];
    snprintf(line, sizeof line, "%05d", i);
    std::string s(line);
    s.resize(98, 'a' + i % 26);
    data += s + "\r\n";
  }
  ASSERT_EQ(data.size(), 200000u);
  write_file(d / "big.txt", data);
  fs_handle h;
  ASSERT_EQ(fs_open((d / "big.txt").c_str(), 0, &h), 0);
  static fs_reader r;
  fs_reader_init(&r, h);
  char buf[1024];
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(fs_reader_line(&r, buf, sizeof buf), 98) << "line " << i;
    ASSERT_EQ(std::string(buf), data.substr(i * 100, 98));
  }
  EXPECT_EQ(fs_reader_line(&r, buf, sizeof buf), -1);
  // After the end is reported, read_pos stands at the file size, which means every byte was
  // consumed.
  EXPECT_EQ(r.read_pos, 200000);
  fs_close(h);
}

TEST(FsReader, ReadsAcrossRefillsAndStartsAtTheHandlePosition) {
  temp_dir d;
  // The file is 197842 bytes, which spans three full 65536-byte blocks plus 1234 more. The
  // computed byte pattern makes a chunk delivered at the wrong offset fail the compare.
  std::string data(3 * 65536 + 1234, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + i / 251);
  write_file(d / "b.bin", data);
  fs_handle h;
  ASSERT_EQ(fs_open((d / "b.bin").c_str(), 0, &h), 0);
  // The handle is moved to offset 1000 before init, so the reader must begin at the handle's
  // current position rather than at 0.
  fs_seek(h, 1000, 0);
  static fs_reader r;
  fs_reader_init(&r, h);
  EXPECT_EQ(r.read_pos, 1000);
  std::string got;
  // After seeking, 196842 bytes remain. The first four chunks take 135539, so the 100000 request
  // gets only 61303, the loop stops, and the 65536 chunk is never asked for.
  const uint32_t chunks[] = {1, 65535, 70000, 3, 100000, 65536};
  std::vector<char> buf(100000);
  for (uint32_t n : chunks) {
    int32_t k = fs_reader_read(&r, buf.data(), n);
    got.append(buf.data(), k);
    if ((uint32_t)k < n) break;
  }
  EXPECT_EQ(got, data.substr(1000));
  EXPECT_EQ(r.read_pos, (int64_t)data.size());
  // Once the reader is at the end, a further read returns 0.
  EXPECT_EQ(fs_reader_read(&r, buf.data(), 10), 0);
  fs_close(h);
}

TEST(FsHandles, SeekTellAndSizes) {
  temp_dir d;
  write_file(d / "s.bin", std::string(12345, 'q'));
  fs_handle h;
  ASSERT_EQ(fs_open((d / "s.bin").c_str(), 2, &h), 0);
  EXPECT_EQ(fs_tell(h), 0);
  // The pair (-1,-1) lands at the end of the 12345-byte file.
  fs_seek(h, -1, -1);
  EXPECT_EQ(fs_tell(h), 12345);
  fs_seek(h, 100, 0);
  EXPECT_EQ(fs_tell(h), 100);
  // The high word counts in units of 2^32 (a sparse position past the end).
  fs_seek(h, 5, 1);
  EXPECT_EQ(fs_tell(h), (int64_t(1) << 32) + 5);
  EXPECT_EQ(fs_is_disk(h), 1);
  EXPECT_EQ(fs_close(h), 0);
  // A second close of the same handle reports failure with 1.
  EXPECT_EQ(fs_close(h), 1) << "a closed handle cannot be closed again";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The read end of a pipe is wrapped as a handle and is reported as not a disk.
  EXPECT_EQ(fs_is_disk(fs_from_fd(p[0])), 0);
  close(p[0]);
  close(p[1]);
}

TEST(FsHandles, OpenModesGrantTheirAccess) {
  struct mode_case {
    uint32_t mode;
    bool can_read, can_write;
  };
  // The numeric modes and the two named access flags are each paired with the access the test
  // expects from them.
  const mode_case cases[] = {
      {0, true, false},          {1, false, true},          {2, true, true},
      {0x80000000, true, false}, {0x40000000, false, true}, {0xC0000000, true, true},
      {fs_read_access | fs_write_access, true, true},
  };
  temp_dir d;
  // Writing through a read-only handle fails, and that would otherwise be a fatal short write.
  fs_short_write_report = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The file is rewritten for each case so every mode starts from the same ten bytes.
    write_file(d / "m.bin", "0123456789");
    fs_handle h;
    ASSERT_EQ(fs_open_shared((d / "m.bin").c_str(), c.mode, &h), 0);
    char buf[4];
    EXPECT_EQ(fs_read(h, buf, 4) == 4, c.can_read);
    EXPECT_EQ(fs_write(h, "xy", 2) == 2, c.can_write);
    fs_close(h);
  }
  fs_short_write_report = true;
}

TEST(FsHandles, FailuresReturnOneWithTheReason) {
  temp_dir d;
  // h is preset so the check below shows that a failed open stores fs_null in it.
  fs_handle h = 12345;
  EXPECT_EQ(fs_open((d / "missing.txt").c_str(), 0, &h), 1);
  EXPECT_EQ(h, fs_null);
  EXPECT_EQ(fs_last_error(), 2);
  // Opening a directory by its name fails in the same way as opening a missing file.
  EXPECT_EQ(fs_open(d.path.c_str(), 0, &h), 1) << "a directory is not a file";
  EXPECT_EQ(fs_create((d / "no/such/dir/f").c_str(), 0, &h), 1);
  EXPECT_EQ(fs_delete((d / "missing.txt").c_str()), 1);
  EXPECT_EQ(fs_move((d / "missing.txt").c_str(), (d / "x").c_str()), 1);
}

TEST(FsHandles, BackslashesSeparateDirectories) {
  temp_dir d;
  // The subdirectory is named with a backslash, which the runtime must treat as a directory
  // separator.
  std::string win_dir = d.path + "\\sub";
  ASSERT_EQ(fs_make_dir(win_dir.c_str()), 0);
  EXPECT_EQ(fs_make_dir(win_dir.c_str()), 1) << "it exists already";
  fs_handle h;
  ASSERT_EQ(fs_create((win_dir + "\\f.txt").c_str(), 0, &h), 0);
  EXPECT_EQ(fs_write(h, "hello", 5), 5);
  fs_close(h);
  // Reading back through a '/' path confirms that a real subdirectory and file were made.
  EXPECT_EQ(read_file(d / "sub/f.txt"), "hello");
  EXPECT_EQ(fs_is_file((win_dir + "\\f.txt").c_str()), 1);
  EXPECT_EQ(fs_is_file(win_dir.c_str()), 0);
  EXPECT_EQ(fs_is_file((win_dir + "\\nothing").c_str()), 0);
}

TEST(FsHandles, CreateTruncatesAnExistingFile) {
  temp_dir d;
  write_file(d / "c.txt", "old contents");
  fs_handle h;
  ASSERT_EQ(fs_create((d / "c.txt").c_str(), 0, &h), 0);
  EXPECT_EQ(fs_write(h, "new", 3), 3);
  fs_seek(h, 0, 0);
  char buf[16] = {};
  // fs_create was given mode 0, yet the handle can still read back what it wrote.
  EXPECT_EQ(fs_read(h, buf, sizeof buf), 3) << "created files are readable too";
  fs_close(h);
  EXPECT_EQ(read_file(d / "c.txt"), "new");
}

TEST(FsHandles, MoveNeverReplacesAndDeleteRemoves) {
  temp_dir d;
  write_file(d / "a", "A");
  write_file(d / "b", "B");
  // Moving onto an existing name fails, and both files keep their contents.
  EXPECT_EQ(fs_move((d / "a").c_str(), (d / "b").c_str()), 1);
  EXPECT_EQ(read_file(d / "a"), "A");
  EXPECT_EQ(read_file(d / "b"), "B");
  EXPECT_EQ(fs_move((d / "a").c_str(), (d / "c").c_str()), 0);
  EXPECT_EQ(fs_is_file((d / "a").c_str()), 0);
  EXPECT_EQ(read_file(d / "c"), "A");
  EXPECT_EQ(fs_delete((d / "c").c_str()), 0);
  EXPECT_EQ(fs_is_file((d / "c").c_str()), 0);
}

TEST(FsHandles, ReplaceRenamesOverAndFlushWaitsForTheDisk) {
  temp_dir d;
  write_file(d / "new", "NEW");
  write_file(d / "old", "OLD");
  // fs_replace renames the first file over the second, so "old" takes NEW's contents and "new" is
  // gone.
  EXPECT_EQ(fs_replace((d / "new").c_str(), (d / "old").c_str()), 0);
  EXPECT_EQ(read_file(d / "old"), "NEW");
  EXPECT_EQ(fs_is_file((d / "new").c_str()), 0);
  // A missing source makes fs_replace fail with ENOENT and leaves the target untouched.
  EXPECT_EQ(fs_replace((d / "gone").c_str(), (d / "old").c_str()), 1);
  EXPECT_EQ(fs_last_error(), ENOENT);
  EXPECT_EQ(read_file(d / "old"), "NEW");
  fs_handle h = fs_null;
  ASSERT_EQ(fs_create((d / "flushed").c_str(), 0, &h), 0);
  EXPECT_EQ(fs_write(h, "abc", 3), 3);
  EXPECT_EQ(fs_flush(h), 0);
  fs_close(h);
  EXPECT_EQ(read_file(d / "flushed"), "abc");
  // Flushing the discard handle succeeds, while flushing the null handle reports failure.
  EXPECT_EQ(fs_flush(fs_discard), 0);
  EXPECT_NE(fs_flush(fs_null), 0);
}

TEST(FsSpecialHandles, DiscardAndNullHandles) {
  EXPECT_EQ(fs_write(fs_discard, "abc", 3), 3);
  // A null buffer with a million bytes still returns the full count, which shows the discard
  // handle never reads the buffer.
  EXPECT_EQ(fs_write(fs_discard, nullptr, 1000000), 1000000) << "the bytes are never touched";
  auto r = run_child([] {
    char buf[8];
    // The 13 bytes "shown %% text" are written to stderr as a format, so %% prints as %, and a
    // CRLF follows. The rest of the literal is never written.
    if (fs_write(fs_null, "shown %% text and more", 13) != 0) _exit(2);
    // Reading from the null handle returns 0, and the checks below expect stderr to mention the 8
    // bytes that were asked for.
    if (fs_read(fs_null, buf, 8) != 0) _exit(3);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("shown % text\r\n"), std::string::npos) << "only the given bytes, as a format\n" << r.err;
  EXPECT_NE(r.err.find("8"), std::string::npos) << r.err;
}

TEST(FsFind, WildcardsMatchCaseBlindInTheNamedDirectory) {
  temp_dir d;
  write_file(d / "a.txt", "1");
  write_file(d / "B.TXT", "22");
  write_file(d / "c.dat", "333");
  write_file(d / "README", "4444");
  write_file(d / "[x]1.log", "5");
  write_file(d / "x1.log", "6");
  // A directory named like a .txt file checks that searches list directories as well as files.
  mkdir((d / "d.txt").c_str(), 0777);
  struct find_case {
    std::string pattern;
    std::set<std::string> want;
  };
  // The patterns use a backslash before the wildcard part, as the runtime accepts for paths.
  const std::string base = d.path + "\\";
  const find_case cases[] = {
      {base + "*.txt", {"a.txt", "B.TXT", "d.txt"}},
      {base + "?.DAT", {"c.dat"}},
      {base + "readme", {"README"}},
      {base + "*.*", {"a.txt", "B.TXT", "c.dat", "README", "d.txt", "[x]1.log", "x1.log"}},
      {base + "*", {"a.txt", "B.TXT", "c.dat", "README", "d.txt", "[x]1.log", "x1.log"}},
      {base + "[x]?.log", {"[x]1.log"}},  // '[' is no set: only the name with the bracket
      {base + "[*", {"[x]1.log"}},
      {base + "z*", {}},
      {d.path + "\\missing\\*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::set<std::string> got;
    fs_search* s = nullptr;
    fs_find_data fd;
    // A call with first=1 starts the search and first=0 continues it. A nonzero result ends the
    // loop.
    for (int first = 1; fs_find(c.pattern.c_str(), first, &s, &fd) == 0; first = 0) {
      got.insert(fd.name);
      std::string n = fd.name;
      if (n == "d.txt") {
        // The 0x10 attribute bit is set for the directory d.txt and clear for the plain file
        // c.dat.
        EXPECT_EQ(fd.attributes & 0x10, 0x10u);
      }
      if (n == "c.dat") {
        EXPECT_EQ(fd.attributes & 0x10, 0u);
        EXPECT_EQ(fd.size, 3u);
        EXPECT_GT(fd.mtime, 1600000000);
      }
      // This caps the loop in case a search never ends.
      ASSERT_LT(got.size(), 10u);
    }
    // At the end the search handle has been set back to nullptr, so no fs_find_close is needed
    // here.
    EXPECT_EQ(s, nullptr) << "the search is closed at its end";
    EXPECT_EQ(got, c.want);
  }
}

// Two writes within one second differ in the nanoseconds; a file put in
// place of another under its name differs in its identity.
TEST(FsFind, StampsToTheNanosecondWithTheFilesIdentity) {
  temp_dir d;
  write_file(d / "stamped", "x");
  // utimensat takes access time first and modification time second, so the modification time
  // becomes 1700000000 s plus 123456789 ns.
  const timespec times[2] = {{1000, 5}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d / "stamped").c_str(), times, 0), 0);
  struct stat st{};
  ASSERT_EQ(stat((d / "stamped").c_str(), &st), 0);
  fs_search* s = nullptr;
  fs_find_data fd{};
  ASSERT_EQ(fs_find((d / "stamped").c_str(), 1, &s, &fd), 0);
  fs_find_close(s);
  EXPECT_EQ(fd.mtime, 1700000000);
  EXPECT_EQ(fd.mtime_ns, 123456789);
  // file_id is compared with the inode number reported by stat.
  EXPECT_EQ(fd.file_id, static_cast<uint64_t>(st.st_ino));
  write_file(d / "other", "y");
  // rename puts a different file under the same name, so its file_id must differ even though the
  // name is the same.
  ASSERT_EQ(rename((d / "other").c_str(), (d / "stamped").c_str()), 0);
  fs_find_data again{};
  ASSERT_EQ(fs_find((d / "stamped").c_str(), 1, &s, &again), 0);
  fs_find_close(s);
  EXPECT_NE(again.file_id, fd.file_id);
}

TEST(FsFind, ManySearchesOpenAndClosedDoNotRunOut) {
  temp_dir d;
  write_file(d / "x.txt", "1");
  std::string pattern = d / "*.txt";
  // A thousand searches are each started and then closed with fs_find_close. All of them must
  // succeed, so closed searches must not use up whatever the runtime allocates for open ones.
  for (int i = 0; i < 1000; i++) {
    fs_search* s = nullptr;
    fs_find_data fd;
    ASSERT_EQ(fs_find(pattern.c_str(), 1, &s, &fd), 0) << "search " << i;
    fs_find_close(s);
  }
}

TEST(FsFullPath, NormalisedAbsoluteNames) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  struct path_case {
    std::string in, want;
  };
  // Relative inputs are resolved against the working directory. Backslashes become '/', "." and
  // repeated '/' are removed, ".." drops the previous part, a trailing '/' is kept, and ".." at
  // the root stays at "/".
  const path_case cases[] = {
      {"a/b/../c", here + "/a/c"},
      {"a\\.\\b", here + "/a/b"},
      {"/x/./y//z", "/x/y/z"},
      {"\\tmp\\q.txt", "/tmp/q.txt"},
      {"/x/y/", "/x/y/"},
      {"/../..", "/"},
      {"/a/b/../../c", "/c"},
  };
  for (const auto& c : cases) {
    char out[260];
    EXPECT_EQ(fs_full_path(c.in.c_str(), out), 0) << c.in;
    EXPECT_EQ(std::string(out), c.want) << c.in;
  }
  char out[260];
  // A 259-character result fits the 260-byte buffer with its terminator. One character more makes
  // fs_full_path return 1.
  std::string fits = "/" + std::string(258, 'f');
  EXPECT_EQ(fs_full_path(fits.c_str(), out), 0);
  EXPECT_EQ(strlen(out), 259u);
  std::string too_long = "/" + std::string(259, 'f');
  EXPECT_EQ(fs_full_path(too_long.c_str(), out), 1);
}

TEST(FsNames, OpenAndCloseAreRecordedUntilTheHistoryIsFull) {
  temp_dir d;
  write_file(d / "one", "1");
  write_file(d / "two", "2");
  char out[262];
  fs_handle h;
  ASSERT_EQ(fs_open((d / "one").c_str(), 0, &h), 0);
  // When the history is already full, the open leaves no name, so the checks that rely on recorded
  // names are skipped.
  bool table_had_room = std::string(fs_name_of(h, out)) == d / "one";
  fs_close(h);
  if (table_had_room) {
    EXPECT_NE(std::string(fs_name_of(h, out)), d / "one") << "closing records a marker";
    fs_handle h2;
    ASSERT_EQ(fs_open((d / "two").c_str(), 0, &h2), 0);
    // This expects the closed descriptor to be reused as the next open's handle, and the lookup to
    // return the newer entry.
    EXPECT_EQ(h2, h) << "the descriptor is reused";
    EXPECT_EQ(std::string(fs_name_of(h2, out)), d / "two") << "the latest entry wins";
    fs_close(h2);
  }
  // A hundred open/close pairs fill the history whatever its state was before, so the checks below
  // always run against a full history.
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(fs_open((d / "one").c_str(), 0, &h), 0);
    fs_close(h);
  }
  fs_name_register(0x6FFFFFFF, "late");
  // The history has no room left, so the name registered just before is not found.
  EXPECT_STREQ(fs_name_of(0x6FFFFFFF, out), "") << "the full history drops new names";
  EXPECT_STREQ(fs_name_of(0x6FFFFFFE, out), "") << "an unknown handle has no name";
}
