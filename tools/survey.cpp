// survey: shows the survey files the receivers' channel scan writes.
//
//     survey FILE...                 one line per record and a coarse profile
//     survey --values FILE...        ... and all column values
//     survey --png OUT.png FILE...   a waterfall: one band of rows per record,
//                                    strong columns bright
//
// A survey file is a sequence of records (little-endian, no file header):
// "SRV" and a zero byte, the packed local time (bits 26-31 year - 2017,
// 22-25 month, 17-21 day, 0-16 seconds since midnight), the frequency in Hz
// (int32), the gain word (tenths of dB in the low 22 bits, 0x5DC00000
// added) and one byte per display column: 200 minus its row, 1..200.
// Exit codes: 0 done, 1 a file could not be read or holds no whole record,
// 2 wrong arguments.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int columns = 1024;
constexpr int header_bytes = 16;
constexpr int record_bytes = header_bytes + columns;
constexpr uint32_t gain_marker = 0x5DC00000;
constexpr uint32_t gain_field = 0x003FFFFF;
constexpr int rows_per_record = 16;  // waterfall rows of one record

struct record {
  uint32_t packed_time;
  int32_t hz;
  uint32_t gain_word;
  uint8_t level[columns];
};

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

bool read_records(const char* path, std::vector<record>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "survey: %s cannot be read\n", path);
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  for (; at + record_bytes <= bytes.size(); at += record_bytes) {
    const uint8_t* p = bytes.data() + at;
    if (std::memcmp(p, "SRV", 4) != 0) {
      std::fprintf(stderr, "survey: %s: no record at byte %zu\n", path, at);
      return false;
    }
    record r;
    r.packed_time = le32(p + 4);
    r.hz = static_cast<int32_t>(le32(p + 8));
    r.gain_word = le32(p + 12);
    std::memcpy(r.level, p + header_bytes, columns);
    out->push_back(r);
  }
  if (at != bytes.size()) std::fprintf(stderr, "survey: %s: %zu bytes after the last whole record\n", path,
                                       bytes.size() - at);
  if (out->empty()) {
    std::fprintf(stderr, "survey: %s holds no whole record\n", path);
    return false;
  }
  return true;
}

// The gain in tenths of dB: the field's 22 bits, sign-extended.
int32_t gain_tenths(uint32_t word) {
  const uint32_t v = word & gain_field;
  return (v & 0x200000) ? static_cast<int32_t>(v) - 0x400000 : static_cast<int32_t>(v);
}

void print_record(const record& r, bool values) {
  const uint32_t t = r.packed_time;
  const unsigned secs = t & 0x1FFFF;
  std::printf("%04u-%02u-%02u %02u:%02u:%02u  %10.6f MHz  gain %.1f dB%s  ", (t >> 26) + 2017, (t >> 22) & 15,
              (t >> 17) & 31, secs / 3600, secs / 60 % 60, secs % 60, r.hz / 1e6, gain_tenths(r.gain_word) / 10.0,
              (r.gain_word & ~gain_field) == gain_marker ? "" : " (no gain marker)");
  int strongest = 0;
  for (int c = 1; c < columns; c++)
    if (r.level[c] > r.level[strongest]) strongest = c;
  std::printf("peak %u at column %d\n  ", r.level[strongest], strongest);
  // A profile of 64 characters, each the strongest of 16 columns.
  const char* shades = " .:-=+*#%@";
  for (int k = 0; k < 64; k++) {
    int m = 0;
    for (int c = 16 * k; c < 16 * k + 16; c++) m = r.level[c] > m ? r.level[c] : m;
    std::putchar(shades[m * 9 / 200]);
  }
  std::putchar('\n');
  if (!values) return;
  for (int c = 0; c < columns; c++) std::printf("%s%3u", c % 32 == 0 ? (c ? "\n  " : "  ") : " ", r.level[c]);
  std::putchar('\n');
}

void put_chunk(std::FILE* f, const char* type, const std::vector<uint8_t>& data) {
  uint8_t len[4] = {static_cast<uint8_t>(data.size() >> 24), static_cast<uint8_t>(data.size() >> 16),
                    static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  std::fwrite(len, 1, 4, f);
  std::fwrite(type, 1, 4, f);
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  const uint8_t c[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                        static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  std::fwrite(c, 1, 4, f);
}

// Level 0..200 to a colour from dark blue over green to yellow and white.
void colour_of(int level, uint8_t* rgb) {
  const double x = level / 200.0;
  rgb[0] = static_cast<uint8_t>(x < 0.5 ? 0 : (x - 0.5) * 2 * 255);
  rgb[1] = static_cast<uint8_t>(x < 0.25 ? 0 : (x > 0.75 ? 255 : (x - 0.25) * 2 * 255));
  rgb[2] = static_cast<uint8_t>(x < 0.5 ? 64 + x * 2 * 191 : (x > 0.9 ? (x - 0.9) * 10 * 255 : 0));
}

bool write_png(const char* path, const std::vector<record>& records) {
  const uint32_t width = columns, height = static_cast<uint32_t>(records.size() * rows_per_record);
  std::vector<uint8_t> raw;
  raw.reserve((width * 3 + 1) * height);
  for (const record& r : records)
    for (int k = 0; k < rows_per_record; k++) {
      raw.push_back(0);  // no filter
      for (int c = 0; c < columns; c++) {
        uint8_t rgb[3];
        colour_of(r.level[c], rgb);
        raw.insert(raw.end(), rgb, rgb + 3);
      }
    }
  uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packed_len);
  if (compress(packed.data(), &packed_len, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) return false;
  packed.resize(packed_len);
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "survey: %s cannot be written\n", path);
    return false;
  }
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::fwrite(signature, 1, 8, f);
  std::vector<uint8_t> ihdr = {static_cast<uint8_t>(width >> 24), static_cast<uint8_t>(width >> 16),
                               static_cast<uint8_t>(width >> 8),  static_cast<uint8_t>(width),
                               static_cast<uint8_t>(height >> 24), static_cast<uint8_t>(height >> 16),
                               static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                               8, 2, 0, 0, 0};  // 8-bit RGB
  put_chunk(f, "IHDR", ihdr);
  put_chunk(f, "IDAT", packed);
  put_chunk(f, "IEND", {});
  const bool ok = std::fclose(f) == 0;
  if (!ok) std::fprintf(stderr, "survey: %s cannot be written\n", path);
  return ok;
}

int usage() {
  std::fprintf(stderr, "usage: survey [--values] FILE...\n       survey --png OUT.png FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool values = false;
  const char* png = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i++) {
    if (std::strcmp(argv[i], "--values") == 0) values = true;
    else if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) png = argv[++i];
    else return usage();
  }
  if (i >= argc) return usage();
  std::vector<record> all;
  for (; i < argc; i++) {
    std::vector<record> records;
    if (!read_records(argv[i], &records)) return 1;
    if (png == nullptr) {
      std::printf("%s: %zu record%s\n", argv[i], records.size(), records.size() == 1 ? "" : "s");
      for (const record& r : records) print_record(r, values);
    }
    all.insert(all.end(), records.begin(), records.end());
  }
  if (png != nullptr && !write_png(png, all)) return 1;
  return 0;
}
