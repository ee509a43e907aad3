// MD5 and the 64-bit file identifier built on it, used to check that the
// companion files of a program are the ones it was built with.
#include <string.h>

#include "runtime/err.h"
#include "runtime/fs.h"
#include "runtime/stored_text.h"

namespace {

// Per-round shift amounts and the sine-derived additive constants.
constexpr uint8_t md5_shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Shifts come only from md5_shift, all between 4 and 23, so neither shift reaches 32.
uint32_t rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

void md5_block(uint32_t h[4], const uint8_t* p) {
  uint32_t m[16];
  // Each 32-bit message word is read little-endian from four bytes.
  for (int i = 0; i < 16; i++)
    m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
           uint32_t{p[4 * i + 3]} << 24;
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (uint32_t i = 0; i < 64; i++) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round reads the message words in its own order. For i = 17, g = (85 + 1) & 15 = 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t t = d;
    d = c;
    c = b;
    // Rotates the four working words: the new b takes the mixed value, and a, c and d shift one
    // place.
    b = b + rotl(a + f + md5_k[i] + m[g], md5_shift[i]);
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

void dig_md5_init(dig_md5* s) {
  s->h[0] = 0x67452301;
  s->h[1] = 0xefcdab89;
  s->h[2] = 0x98badcfe;
  s->h[3] = 0x10325476;
  s->bits = 0;
}

void dig_md5_update(dig_md5* s, const void* data, uint32_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // have is the number of bytes waiting in the block, which is the total byte count mod 64. After
  // 70 bytes, have is 6. An update of 100 bytes then takes 58 to finish that block and keeps the
  // last 42.
  uint32_t have = static_cast<uint32_t>((s->bits >> 3) & 63);
  s->bits += uint64_t{len} << 3;
  if (have != 0) {
    uint32_t take = 64 - have < len ? 64 - have : len;
    memcpy(s->block + have, p, take);
    p += take;
    len -= take;
    if (have + take < 64) return;
    md5_block(s->h, s->block);
  }
  for (; len >= 64; p += 64, len -= 64) md5_block(s->h, p);
  if (len != 0) memcpy(s->block, p, len);
}

void dig_md5_final(dig_md5* s, uint8_t out[16]) {
  uint64_t bits = s->bits;
  uint8_t pad[72] = {0x80};
  uint32_t have = static_cast<uint32_t>((bits >> 3) & 63);
  // Pads so that the 8-byte length ends exactly on a block boundary. have = 0 pads 56 bytes. have
  // = 60 pads 60 bytes, giving 120 + 8 = 128 bytes in total. The bit count is captured before
  // padding changes it.
  uint32_t pad_len = have < 56 ? 56 - have : 120 - have;
  uint8_t length[8];
  for (int i = 0; i < 8; i++) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  dig_md5_update(s, pad, pad_len);
  dig_md5_update(s, length, 8);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(s->h[i] >> (8 * j));
}

// Returns 0 when the file cannot be opened. A read error ends the hashing just as the end of the
// file does. The id is the first 8 digest bytes, read big-endian.
uint64_t dig_file_id(txt_in name) {
  fs_handle h;
  if (fs_open_shared(name, 0, &h) != 0) return 0;
  dig_md5 s;
  dig_md5_init(&s);
  uint8_t buf[1024];
  for (;;) {
    int32_t n = fs_read(h, buf, sizeof buf);
    if (n <= 0) break;
    dig_md5_update(&s, buf, static_cast<uint32_t>(n));
  }
  fs_close(h);
  uint8_t d[16];
  dig_md5_final(&s, d);
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = id << 8 | d[i];
  return id;
}

uint32_t dig_check_file(txt_in name, uint32_t expected_low, uint32_t expected_high) {
  uint64_t id = dig_file_id(name);
  if (id == 0) err_fatal(TX("The file %s is missing or cannot be read."), name);
  // Both halves at 0 skip the version check. Otherwise expected_high 0x12345678 with expected_low
  // 0x9ABCDEF0 must equal the id 0x123456789ABCDEF0, and on a match the low 32 bits are returned.
  if (expected_low == 0 && expected_high == 0) return 0;
  if (id == (uint64_t{expected_high} << 32 | expected_low)) return static_cast<uint32_t>(id);
  err_fatal(TX("The file %s is not the expected version (it may be damaged)."), name);
}
