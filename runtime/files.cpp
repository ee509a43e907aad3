// Files and directories: the runtime's own handles (descriptor + 1), the
// handle-name history used in messages, line and buffered reading, and
// directory searches with wildcard patterns.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/con.h"
#include "runtime/err.h"
#include "runtime/fs.h"
#include "runtime/stored_text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

std::atomic<bool> fs_short_write_report{true};

namespace {

constexpr int32_t fs_path_max = 4096;       // longest name handed to the system
constexpr int32_t fs_name_table_size = 100;
constexpr int32_t fs_name_len = 262;        // 261 characters plus the terminating zero
constexpr int32_t fs_full_path_max = 259;   // longest full path fs_full_path hands out
constexpr int32_t fs_search_slots = 64;     // searches open at one time

// Windows access bits that callers may pass as an fs_open mode.
constexpr uint32_t fs_generic_read = 0x80000000u;
constexpr uint32_t fs_generic_write = 0x40000000u;
constexpr uint32_t fs_generic_all = 0x10000000u;
constexpr uint32_t fs_append_data = 4;

thread_local int32_t fs_errno = 0;

struct fs_name_entry {
  fs_handle handle;
  char name[fs_name_len];
};
fs_name_entry fs_names[fs_name_table_size];
int32_t fs_names_used = 0;
ticket_lock fs_names_lock;

// The system name of a file: deciphered, every '\' turned into '/'.
// Returns false when the name does not fit.
bool fs_system_name(const char* name, char* out) {
  if (name == nullptr || txt_is_char(name)) return false;
  const char* plain = name;
  int32_t n = 0;
  for (; plain[n] != 0; n++) {
    if (n >= fs_path_max - 1) return false;
    out[n] = plain[n] == '\\' ? '/' : plain[n];
  }
  out[n] = 0;
  return n > 0;
}

int32_t fs_fail() {
  fs_errno = errno;
  return 1;
}


int32_t fs_open_flags(uint32_t mode) {
  switch (mode) {
    case 0: return O_RDONLY;
    case 1: return O_WRONLY;
    case 2: return O_RDWR;
    default: break;
  }
  bool rd = (mode & (fs_generic_read | fs_generic_all | fs_read_access)) != 0;
  bool wr = (mode & (fs_generic_write | fs_generic_all | fs_write_access | fs_append_data)) != 0;
  if (rd && wr) return O_RDWR;
  if (wr) return O_WRONLY;
  return O_RDONLY;
}

int32_t fs_open_named(const char* name, uint32_t mode, fs_handle* out) {
  *out = fs_null;
  char path[fs_path_max];
  if (!fs_system_name(name, path)) {
    fs_errno = ENOENT;
    return 1;
  }
  int fd;
  do fd = ::open(path, fs_open_flags(mode) | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fs_fail();
  struct stat st;
  // A directory is no file to read or write.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fs_errno = EISDIR;
    return 1;
  }
  *out = fs_from_fd(fd);
  fs_name_register(*out, name);
  return 0;
}

// Reads until count bytes, end of file or an error; a pipe may deliver
// less per call, and callers take a short result as the end of the data.
int32_t fs_read_fd(int fd, void* buf, uint32_t count) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  uint32_t got = 0;
  while (got < count) {
    ssize_t r = ::read(fd, p + got, count - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<uint32_t>(r);
  }
  return static_cast<int32_t>(got);
}

int32_t fs_read_null(uint32_t count) {
  txt_message_box(nullptr, 0x10030, TX("File read"), TX("Read of %u bytes from a null file handle"), count);
  return 0;
}

// Names are matched case-blind, and "name.*" also matches "name" without
// an extension, as the system's own search did. Only * and ? are wildcards:
// a '[' is an ordinary character (names from settings can hold one), so it
// is handed to fnmatch as the one-character set "[[]".
bool fs_name_matches(const char* raw_pattern, const char* name) {
  char pattern[3 * fs_name_len];
  size_t k = 0;
  for (const char* p = raw_pattern; *p; p++) {
    if (k + 4 >= sizeof pattern) return false;
    if (*p == '[') {
      memcpy(pattern + k, "[[]", 3);
      k += 3;
    } else {
      pattern[k++] = *p;
    }
  }
  pattern[k] = 0;
  if (fnmatch(pattern, name, FNM_CASEFOLD | FNM_NOESCAPE) == 0) return true;
  size_t n = strlen(pattern);
  if (n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*' && strchr(name, '.') == nullptr) {
    char stem[fs_name_len];
    if (n - 2 >= sizeof stem) return false;
    memcpy(stem, pattern, n - 2);
    stem[n - 2] = 0;
    return fnmatch(stem, name, FNM_CASEFOLD | FNM_NOESCAPE) == 0;
  }
  return false;
}

}  // namespace

struct fs_search {
  std::atomic<bool> used;
  DIR* dir;
  char pattern[fs_name_len];
};

namespace {
fs_search fs_searches[fs_search_slots];

fs_search* fs_search_take() {
  for (auto& s : fs_searches) {
    bool expected = false;
    if (s.used.compare_exchange_strong(expected, true)) return &s;
  }
  return nullptr;
}

// Next directory entry matching the search's pattern, or false at the end.
bool fs_search_next(fs_search* s, fs_find_data* data) {
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(s->dir);
    if (e == nullptr) {
      fs_errno = errno != 0 ? errno : ENOENT;
      return false;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (strlen(e->d_name) >= fs_name_len) continue;
    if (!fs_name_matches(s->pattern, e->d_name)) continue;
    struct stat st;
    int dfd = dirfd(s->dir);
    if (fstatat(dfd, e->d_name, &st, 0) != 0 && fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    strcpy(data->name, e->d_name);
    data->attributes = S_ISDIR(st.st_mode) ? 0x10u : 0x80u;
    data->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    data->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    data->mtime_ns = static_cast<int32_t>(st.st_mtim.tv_nsec);
    data->file_id = static_cast<uint64_t>(st.st_ino);
    return true;
  }
}
}  // namespace

int32_t fs_last_error() { return fs_errno; }

int fs_fd(fs_handle h) {
  if (h <= 0 || h == fs_discard || h == txt_redirect_only || h > 0x7FFFFFFF) return -1;
  return static_cast<int>(h - 1);
}

fs_handle fs_from_fd(int fd) { return fd < 0 ? fs_null : static_cast<fs_handle>(fd) + 1; }

int32_t fs_create(txt_in name, uint32_t extra_flags, fs_handle* out) {
  (void)extra_flags;  // read and write access are always granted here
  *out = fs_null;
  char path[fs_path_max];
  if (!fs_system_name(name, path)) {
    fs_errno = ENOENT;
    return 1;
  }
  int fd;
  do fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fs_fail();
  *out = fs_from_fd(fd);
  fs_name_register(*out, name);
  return 0;
}

int32_t fs_open(txt_in name, uint32_t mode, fs_handle* out) { return fs_open_named(name, mode, out); }

// Exclusive opening has no counterpart here; both forms open the same way.
int32_t fs_open_shared(txt_in name, uint32_t mode, fs_handle* out) { return fs_open_named(name, mode, out); }

int32_t fs_close(fs_handle h) {
  int fd = fs_fd(h);
  if (fd < 0) return 1;
  int r = ::close(fd);
  fs_name_register(h, TX("(closed)"));
  return r == 0 || errno == EINTR ? 0 : 1;
}

int32_t fs_read(fs_handle h, void* buf, uint32_t count) {
  if (h == fs_null) return fs_read_null(count);
  int fd = fs_fd(h);
  if (fd < 0) return 0;
  return fs_read_fd(fd, buf, count);
}

int32_t fs_read_checked(fs_handle h, void* buf, uint32_t count) {
  uintptr_t caller = RT_CALLER();
  if (h == fs_null) return fs_read_null(count);
  int fd = fs_fd(h);
  int32_t got = fd < 0 ? 0 : fs_read_fd(fd, buf, count);
  if (static_cast<uint32_t>(got) < count) {
    char name[fs_name_len];
    fs_name_of(h, name);
    err_fatal(TX("Short read at %~x: handle %~x, buffer %~x, asked %u bytes, got %u, file \"%s\""), caller, h,
              buf, count, got, name);
  }
  return got;
}

int32_t fs_write_soft(fs_handle h, const void* bytes, uint32_t count) {
  if (h == fs_discard) return static_cast<int32_t>(count);
  int fd = fs_fd(h);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t done = 0;
  while (fd >= 0 && done < count) {
    ssize_t r = ::write(fd, p + done, count - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<uint32_t>(r);
  }
  return static_cast<int32_t>(done);
}

int32_t fs_write(fs_handle h, const void* bytes, uint32_t count) {
  uintptr_t caller = RT_CALLER();
  if (h == fs_null) {
    // The bytes are shown as a format text; the box takes at most 1023 of them.
    char text[1024];
    uint32_t n = count < sizeof text - 1 ? count : static_cast<uint32_t>(sizeof text - 1);
    memcpy(text, bytes, n);
    text[n] = 0;
    txt_message_box(nullptr, 0x10030, TX("File write"), text);
    return 0;
  }
  const uint32_t done = static_cast<uint32_t>(fs_write_soft(h, bytes, count));
  if (done < count && fs_short_write_report.exchange(false)) {
    char name[fs_name_len];
    fs_name_of(h, name);
    err_fatal(TX("Short write at %~x: handle %~x, data %~x, asked %u bytes, written %u, file \"%s\""), caller, h,
              bytes, count, done, name);
  }
  return static_cast<int32_t>(done);
}

// The byte-at-a-time part of reading a line: a line feed ends the line and
// is dropped, carriage returns are skipped, the buffer is always terminated.
// n characters (any: bytes at all) were taken before; -1 when none at all.
namespace {
template <class read_byte_fn>
int32_t finish_line(read_byte_fn read_byte, char* buf, int32_t size, int32_t n, bool any) {
  while (n < size - 1) {
    char c;
    if (read_byte(&c) != 1) break;
    any = true;
    if (c == '\n') break;
    if (c == '\r') continue;
    buf[n++] = c;
  }
  if (size > 0) buf[n] = 0;
  return any ? n : -1;
}
}  // namespace

int32_t fs_read_line(fs_handle h, char* buf, int32_t size) {
  return finish_line([h](char* c) { return fs_read(h, c, 1); }, buf, size, 0, false);
}

void fs_seek(fs_handle h, int32_t pos_low, int32_t pos_high) {
  int fd = fs_fd(h);
  if (fd < 0) return;
  if (pos_low == -1 && pos_high == -1) {
    lseek(fd, 0, SEEK_END);
    return;
  }
  uint64_t pos = (static_cast<uint64_t>(static_cast<uint32_t>(pos_high)) << 32) | static_cast<uint32_t>(pos_low);
  lseek(fd, static_cast<off_t>(pos), SEEK_SET);
}

int64_t fs_tell(fs_handle h) {
  int fd = fs_fd(h);
  if (fd < 0) return -1;
  return static_cast<int64_t>(lseek(fd, 0, SEEK_CUR));
}

int32_t fs_is_disk(fs_handle h) {
  int fd = fs_fd(h);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

// The absolute form of a name that need not exist: the working directory
// joined with a relative name, "." and ".." and doubled separators removed
// by the text alone (links are not followed).
int32_t fs_full_path(txt_in name, char* out) {
  out[0] = 0;
  char path[fs_path_max];
  char joined[2 * fs_path_max];
  if (!fs_system_name(name, path)) return 1;
  if (path[0] == '/') {
    strcpy(joined, path);
  } else {
    if (getcwd(joined, fs_path_max) == nullptr) return 1;
    size_t n = strlen(joined);
    joined[n] = '/';
    strcpy(joined + n + 1, path);
  }
  size_t in_len = strlen(joined);
  bool trailing = in_len > 1 && joined[in_len - 1] == '/';
  // Normalise in place: out_len only ever trails the reading position.
  size_t w = 0;
  size_t i = 0;
  while (i < in_len) {
    while (i < in_len && joined[i] == '/') i++;
    size_t start = i;
    while (i < in_len && joined[i] != '/') i++;
    size_t len = i - start;
    if (len == 0 || (len == 1 && joined[start] == '.')) continue;
    if (len == 2 && joined[start] == '.' && joined[start + 1] == '.') {
      while (w > 0 && joined[w - 1] != '/') w--;
      if (w > 0) w--;
      continue;
    }
    joined[w++] = '/';
    memmove(joined + w, joined + start, len);
    w += len;
  }
  if (w == 0) joined[w++] = '/';
  if (trailing && joined[w - 1] != '/') joined[w++] = '/';
  if (w > static_cast<size_t>(fs_full_path_max)) return 1;
  memcpy(out, joined, w);
  out[w] = 0;
  return 0;
}

int32_t fs_delete(txt_in name) {
  char path[fs_path_max];
  if (!fs_system_name(name, path)) return 1;
  return unlink(path) == 0 ? 0 : fs_fail();
}

namespace {
// Moves a file to another file system by copying it; the target must not exist.
int32_t fs_copy_move(const char* from, const char* to) {
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fs_fail();
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    fs_errno = EXDEV;
    return 1;
  }
  int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    fs_fail();
    ::close(in);
    return 1;
  }
  char buf[16384];
  bool ok = true;
  for (;;) {
    int32_t n = fs_read_fd(in, buf, sizeof buf);
    if (n <= 0) break;
    int32_t done = 0;
    while (done < n) {
      ssize_t r = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<int32_t>(r);
    }
    if (done < n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    fs_fail();
    unlink(to);  // the source stays; nothing is lost
    return 1;
  }
  unlink(from);
  return 0;
}
}  // namespace

// A move never replaces an existing target.
int32_t fs_move(txt_in existing, txt_in new_name) {
  char from[fs_path_max];
  char to[fs_path_max];
  if (!fs_system_name(existing, from) || !fs_system_name(new_name, to)) return 1;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EXDEV) return fs_copy_move(from, to);
  if (errno != EINVAL && errno != ENOSYS) return fs_fail();
  // File systems without the no-replace form.
  struct stat st;
  if (lstat(to, &st) == 0) {
    fs_errno = EEXIST;
    return 1;
  }
  if (rename(from, to) == 0) return 0;
  if (errno == EXDEV) return fs_copy_move(from, to);
  return fs_fail();
}

int32_t fs_replace(txt_in existing, txt_in new_name) {
  char from[fs_path_max];
  char to[fs_path_max];
  if (!fs_system_name(existing, from) || !fs_system_name(new_name, to)) return 1;
  return rename(from, to) == 0 ? 0 : fs_fail();
}

int32_t fs_flush(fs_handle h) {
  const int fd = fs_fd(h);
  if (fd < 0) return h == fs_discard ? 0 : EBADF;
  return fsync(fd) == 0 ? 0 : errno;
}

int32_t fs_make_dir(txt_in name) {
  char path[fs_path_max];
  if (!fs_system_name(name, path)) return 1;
  return mkdir(path, 0777) == 0 ? 0 : fs_fail();
}

int32_t fs_is_file(txt_in path) {
  char p[fs_path_max];
  struct stat st;
  if (!fs_system_name(path, p) || stat(p, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

int32_t fs_find(txt_in pattern, int32_t first, fs_search** search, fs_find_data* data) {
  if (first == 0) {
    fs_search* s = *search;
    if (s == nullptr) return 1;
    if (fs_search_next(s, data)) return 0;
    fs_find_close(s);
    *search = nullptr;
    return 1;
  }
  *search = nullptr;
  char path[fs_path_max];
  if (!fs_system_name(pattern, path)) {
    fs_errno = ENOENT;
    return 1;
  }
  char* slash = strrchr(path, '/');
  const char* dir_name = ".";
  const char* name_part = path;
  if (slash != nullptr) {
    *slash = 0;
    dir_name = slash == path ? "/" : path;
    name_part = slash + 1;
  }
  if (name_part[0] == 0 || strlen(name_part) >= fs_name_len) {
    fs_errno = ENOENT;
    return 1;
  }
  fs_search* s = fs_search_take();
  if (s == nullptr) {
    fs_errno = EMFILE;
    return 1;
  }
  strcpy(s->pattern, name_part);
  s->dir = opendir(dir_name);
  if (s->dir == nullptr) {
    fs_fail();
    s->used.store(false);
    return 1;
  }
  if (!fs_search_next(s, data)) {
    fs_find_close(s);
    return 1;
  }
  *search = s;
  return 0;
}

void fs_find_close(fs_search* search) {
  if (search == nullptr) return;
  if (search->dir != nullptr) closedir(search->dir);
  search->dir = nullptr;
  search->used.store(false);
}

void fs_name_register(fs_handle h, txt_in name) {
  const char* plain = name == nullptr ? "" : name.p;
  thr_lock(&fs_names_lock);
  if (fs_names_used < fs_name_table_size) {
    fs_name_entry& e = fs_names[fs_names_used++];
    e.handle = h;
    size_t n = strnlen(plain, fs_name_len - 1);
    memcpy(e.name, plain, n);
    e.name[n] = 0;
  }
  thr_unlock(&fs_names_lock);
}

char* fs_name_of(fs_handle h, char* out) {
  out[0] = 0;
  thr_lock(&fs_names_lock);
  for (int32_t i = fs_names_used - 1; i >= 0; i--) {
    if (fs_names[i].handle == h) {
      strcpy(out, fs_names[i].name);
      break;
    }
  }
  thr_unlock(&fs_names_lock);
  return out;
}

void fs_reader_init(fs_reader* r, fs_handle h) {
  r->handle = h;
  int64_t pos = fs_tell(h);
  if (pos < 0) pos = 0;
  r->buffer_pos = pos;
  r->read_pos = pos;
  r->buffered = 0;
  r->consumed = 0;
}

int32_t fs_reader_read(fs_reader* r, void* buf, uint32_t count) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  for (;;) {
    uint32_t avail = r->buffered - r->consumed;
    uint32_t take = count - done < avail ? count - done : avail;
    memcpy(out + done, r->buffer + r->consumed, take);
    r->consumed += take;
    r->read_pos += take;
    done += take;
    if (done == count) break;
    r->buffer_pos += r->buffered;
    r->consumed = 0;
    r->buffered = 0;
    int32_t got = fs_read(r->handle, r->buffer, sizeof r->buffer);
    r->buffered = got > 0 ? static_cast<uint32_t>(got) : 0;
    if (r->buffered == 0) break;
  }
  return static_cast<int32_t>(done);
}

int32_t fs_reader_line(fs_reader* r, char* buf, int32_t size) {
  int32_t n = 0;
  bool any = false;
  // The run of plain bytes already buffered goes over in one piece.
  while (n < size - 1 && r->consumed < r->buffered) {
    uint8_t c = r->buffer[r->consumed];
    if (c == '\r' || c == '\n') break;
    buf[n++] = static_cast<char>(c);
    r->consumed++;
    r->read_pos++;
    any = true;
  }
  return finish_line([r](char* c) { return fs_reader_read(r, c, 1); }, buf, size, n, any);
}
