// MD5 against its published vectors, and the file identifier and check built on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "child_process.h"
#include "runtime/err.h"

namespace {

// Each byte becomes two lowercase hex digits; snprintf with size 3 also writes a terminator after
// each pair, so the terminator left at s[32] ends the 32-character string (byte 0x0c gives "0c").
std::string hex_of(const uint8_t d[16]) {
  char s[33];
  for (int i = 0; i < 16; i++) snprintf(s + 2 * i, 3, "%02x", d[i]);
  return s;
}

struct md5_case {
  std::string input;
  const char* digest;
};
const md5_case md5_vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// mkstemp rewrites the XXXXXX in path in place, and the file is reopened by that name to write the
// bytes; the caller must unlink the returned path.
std::string temp_file(const std::string& bytes) {
  char path[] = "/tmp/rx_digest_XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace

TEST(Md5, PublishedVectorsInOnePiece) {
  for (const auto& c : md5_vectors) {
    dig_md5 s;
    dig_md5_init(&s);
    dig_md5_update(&s, c.input.data(), (uint32_t)c.input.size());
    uint8_t d[16];
    dig_md5_final(&s, d);
    EXPECT_EQ(hex_of(d), c.digest) << "\"" << c.input << "\"";
  }
}

TEST(Md5, PieceSizesDoNotChangeTheDigest) {
  // Pieces that cross the 64-byte blocks at every offset.
  for (const auto& c : md5_vectors) {
    // Piece sizes are 1, 8, 15, …, 64; the last update takes whatever remains, so the 80-character
    // vector with piece 64 is fed as 64 then 16 bytes.
    for (size_t piece = 1; piece <= 65; piece += 7) {
      dig_md5 s;
      dig_md5_init(&s);
      for (size_t p = 0; p < c.input.size(); p += piece)
        dig_md5_update(&s, c.input.data() + p, (uint32_t)std::min(piece, c.input.size() - p));
      uint8_t d[16];
      dig_md5_final(&s, d);
      EXPECT_EQ(hex_of(d), c.digest) << "piece " << piece;
    }
  }
}

TEST(Md5, MillionLetters) {
  std::string a(1000000, 'a');
  dig_md5 s;
  dig_md5_init(&s);
  dig_md5_update(&s, a.data(), (uint32_t)a.size());
  uint8_t d[16];
  dig_md5_final(&s, d);
  EXPECT_EQ(hex_of(d), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(FileId, FirstEightDigestBytesBigEndian) {
  struct id_case {
    std::string bytes;
    uint64_t id;
  };
  // Each identifier is the first eight digest bytes read big-endian, for example
  // "d41d8cd98f00b204" becomes 0xD41D8CD98F00B204.
  const id_case cases[] = {
      {"", 0xD41D8CD98F00B204ull},
      {"abc", 0x900150983CD24FB0ull},
      {std::string(1000000, 'a'), 0x7707D6AE4E027C70ull},  // read in many pieces
  };
  for (const auto& c : cases) {
    std::string path = temp_file(c.bytes);
    EXPECT_EQ(dig_file_id(path.c_str()), c.id);
    unlink(path.c_str());
  }
  // An unopenable path yields identifier 0.
  EXPECT_EQ(dig_file_id("/nonexistent/dir/file"), 0u);
}

TEST(FileCheck, MatchingAndExistenceOnly) {
  std::string path = temp_file("abc");
  EXPECT_EQ(dig_check_file(path.c_str(), 0, 0), 0u) << "expected 0 checks existence only";
  // For "abc", low is digest bytes 4..7 and high is bytes 0..3 of the identifier
  // 0x900150983CD24FB0, and a match returns low.
  EXPECT_EQ(dig_check_file(path.c_str(), 0x3CD24FB0, 0x90015098), 0x3CD24FB0u);
  unlink(path.c_str());
}

TEST(FileCheck, MissingOrDifferentFileIsFatalNamingIt) {
  std::string path = temp_file("abd");
  struct fatal_case {
    std::string name;
    uint32_t low, high;
  };
  const fatal_case cases[] = {
      {path, 0x3CD24FB0, 0x90015098},  // another file's identifier
      {path + ".missing", 0, 0},      // missing even when only existence is asked
      {path + ".missing", 1, 2},
  };
  for (const auto& c : cases) {
    // The check runs in a child so a fatal exit does not end the test; _exit(3) runs only if
    // dig_check_file returns, so exit code 1 shows the fatal path was taken.
    auto r = run_child([&c] {
      err_fatal_delay_ms = 0;
      dig_check_file(c.name.c_str(), c.low, c.high);
      _exit(3);
    });
    ASSERT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.code, 1) << c.name << r.err;
    // The fatal message on stderr must name the file that was checked.
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
  }
  unlink(path.c_str());
}
