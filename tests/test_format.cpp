// The formatting engine and the text writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/con.h"
#include "runtime/fs.h"
#include "runtime/stored_text.h"
#include "runtime/txt.h"

namespace {

// One row: a format, its packed arguments, and the exact text expected.
struct format_case {
  const char* fmt;
  std::vector<txt_arg> args;
  std::string expected;
};

template <class... A>
std::vector<txt_arg> args(A... a) {
  // Each argument is packed with txt_pack, in order.
  return {txt_pack(a)...};
}

std::string run_format(const char* fmt, const std::vector<txt_arg>& a) {
  // The buffer is prefilled with 'Z' and starts with a terminator. An unterminated result would
  // read on into the Zs, and an empty one reads as "".
  std::vector<char> out(8192, 'Z');
  out[0] = 0;
  int32_t n = txt_vformat(out.data(), fmt, a.data(), static_cast<int32_t>(a.size()));
  std::string s(out.data());
  // The returned count must equal the text length, excluding the terminator.
  EXPECT_EQ(n, static_cast<int32_t>(s.size())) << "format " << fmt;
  return s;
}

void check_cases(const std::vector<format_case>& cases) {
  for (const format_case& c : cases) {
    EXPECT_EQ(run_format(c.fmt, c.args), c.expected) << "format \"" << c.fmt << "\"";
  }
}

// ',' groups only numbers longer than a sign plus four digits, while ';' groups from four digits.
// A precision shifts the decimal point into the value (7 with .2 gives 0.07). The '-' flag shows
// zero as '-', and the ' ' flag shows zero as blank.
TEST(Format, GroupingPrecisionAndZeroDisplay) {
  check_cases({
      {"%,i", args(1234), "1234"},
      {"%,i", args(12345), "12,345"},
      {"%,i", args(1234567), "1,234,567"},
      {"%;i", args(1234), "1,234"},
      {"%;i", args(123), "123"},
      {"%;i", args(1234567890), "1,234,567,890"},
      {"%,i", args(-1234), "-1234"},
      {"%,i", args(-12345), "-12,345"},
      {"%;i", args(-1234), "-1,234"},
      {"%,+i", args(1234), "+1234"},
      {"%,+i", args(12345), "+12,345"},
      {"%,u", args(4000000000u), "4,000,000,000"},
      {"%.2i", args(7), "0.07"},
      {"%.2i", args(-7), "-0.07"},
      {"%.2i", args(0), "0.00"},
      {"%.3i", args(5), "0.005"},
      {"%.3i", args(-12345), "-12.345"},
      {"%.1i", args(10), "1.0"},
      {"%,.1i", args(12345678), "1,234,567.8"},
      {"%,.2i", args(123456), "1234.56"},
      {"%,.2i", args(1234567), "12,345.67"},
      // Only a whole signed number of sign and four digits stays ungrouped.
      {"%,.1i", args(-12345), "-1,234.5"},
      {"%;.1i", args(12345), "1,234.5"},
      {"%10.3i", args(12345), "    12.345"},
      {"%10.3I", args(12345), "12.345    "},
      {"%.*i", args(2, 5), "0.05"},
      {"%.2x", args(0x1234), "12.34"},
      {"%.2b", args(5), "1.01"},
      {"%-5i", args(0), "    -"},
      {"%-I%%", args(0), "- "},
      {"%-I%%", args(3), "3%"},
      {"% i|", args(0), " |"},
      {"% -i", args(0), "-"},
      {"%-05i", args(0), "    -"},
      {"%-.2i", args(0), "-"},
      {"%-x %-b", args(0, 0), "- -"},
      {"% i%%", args(0), "  "},
      {"%-i %i%%", args(0, 5), "- 5%"},
      {"%i%%", args(0), "0%"},
      {"%%", args(), "%"},
      {"%+i %+i %+i", args(5, 0, -5), "+5 0 -5"},
      {"%+.1i", args(5), "+0.5"},
  });
}

// Lowercase conversions justify right and uppercase ones justify left. Zero fill pads with '0' on
// the padding side, even past a sign ("00-12").
TEST(Format, WidthsAndJustification) {
  check_cases({
      {"%5I", args(42), "42   "},
      {"%5i", args(42), "   42"},
      {"%05i", args(42), "00042"},
      {"%05i", args(-12), "00-12"},
      {"%05I", args(42), "42000"},
      {"%2i", args(12345), "12345"},
      {"%08,i", args(12345), "0012,345"},
      // Each digit run decides the zero fill afresh: the precision's '3' clears it.
      {"%08.3i", args(1234), "   1.234"},
      {"%*i", args(4, 7), "   7"},
      {"%*I|", args(4, 7), "7   |"},
      {"%*i", args(-1, 5), "<bad width -1>5"},
      {"%*i", args(3000, 5), "<bad width 3000>5"},
      {"%.*i", args(-3, 5), "<bad width -3>5"},
      {"[%s]", args("abc"), "[abc]"},
      {"%5s|", args("ab"), "   ab|"},
      {"%5S|", args("ab"), "ab   |"},
      {"%1s", args("abc"), "abc"},
      {"%s%s", args(static_cast<int>('Z'), static_cast<int>('!')), "Z!"},
      {"[%3s]", args(static_cast<int>('Z')), "[  Z]"},
      {"[%s]", args(), "[]"},
  });
}

// 'i' and 'u' are 32-bit unless '~' widens them to 64, so %u of 2^32 prints 0. Hex is uppercase.
// An unknown conversion prints '?' and its letter, and a '%' at the end prints nothing.
TEST(Format, Conversions) {
  check_cases({
      {"%i", args(-5), "-5"},
      {"%l", args(-5), "-5"},
      {"%i", args(0xFFFFFFFFu), "-1"},
      {"%u", args(-1), "4294967295"},
      {"%i", args(INT32_MIN), "-2147483648"},
      {"%~i", args(INT64_MIN), "-9223372036854775808"},
      {"%~i", args(int64_t{-3}), "-3"},
      {"%~u", args(uint64_t{1} << 32), "4294967296"},
      {"%u", args(uint64_t{1} << 32), "0"},
      {"%~u", args(UINT64_MAX), "18446744073709551615"},
      {"%x", args(255), "FF"},
      {"%y", args(0xABCDu), "ABCD"},
      {"%x", args(-1), "FFFFFFFF"},
      {"%~x", args(uint64_t{0x123456789ABCDEF0}), "123456789ABCDEF0"},
      {"%b", args(5), "101"},
      {"%b", args(0), "0"},
      {"%~b", args(uint64_t{1} << 40), "1" + std::string(40, '0')},
      {"%08b", args(5), "00000101"},
      {"%i %i %i", args(1), "1 0 0"},
      {"%q", args(), "?q"},
      {"%5q", args(), "?q"},
      {"a%?b", args(), "a??b"},
      {"ab%5", args(), "ab"},
      {"ab%", args(), "ab"},
      {"ab%~", args(), "ab"},
  });
}

// %Np adds suffix N unless the previous argument is 1, so 0 and -1 are plural. Suffixes 4 and 5
// attach to the singular instead. %No pads to column N, and %W removes the whitespace before it.
TEST(Format, PluralsColumnsTrimming) {
  check_cases({
      {"%i file%1p", args(1), "1 file"},
      {"%i file%1p", args(2), "2 files"},
      {"%i file%1p", args(0), "0 files"},
      {"%i file%1p", args(-1), "-1 files"},
      {"%i entr%3p", args(1), "1 entry"},
      {"%i entr%3p", args(2), "2 entries"},
      {"%i box%2p", args(2), "2 boxes"},
      {"%i box%2p", args(1), "1 box"},
      {"%i x%0p.", args(2), "2 x."},
      {"%i x%4p.", args(1), "1 xes."},
      {"%i x%4p.", args(2), "2 x."},
      {"%i x%5p.", args(1), "1 xs."},
      {"%i x%5p.", args(3), "3 x."},
      {"%i, %i file%1p", args(1, 7), "1, 7 files"},
      {"%.1i file%1p", args(10), "1.0 files"},
      {"%1P", args(), "s"},
      {"abcde%20o|", args(), "abcde" + std::string(15, ' ') + "|"},
      {"abcdefghijklmnopqrstuvwxy%20o|", args(), "abcdefghijklmnopqrstuvwxy|"},
      {"%4O|", args(), "    |"},
      {"x  %W", args(), "x"},
      {"a \t %Wb", args(), "ab"},
      {"   %W", args(), ""},
  });
}

// %> appends to the buffer's existing text. The count and the %o column are both measured from the
// start: 6 + 4 spaces + '|' = 11.
TEST(Format, AppendCountsFromBufferStart) {
  char buf[64] = "abc";
  EXPECT_EQ(txt_format(buf, "%>def"), 6);
  EXPECT_STREQ(buf, "abcdef");
  EXPECT_EQ(txt_format(buf, "%>%10o|"), 11);
  EXPECT_STREQ(buf, "abcdef    |");
  EXPECT_EQ(txt_format(buf, "%>  %W"), 11);
}

TEST(Format, StoredFormatsAndTextArguments) {
  char buf[128];
  // Stored texts work both as the format and as a %s argument.
  EXPECT_EQ(txt_format(buf, TX("%i item%1p in %s"), 3, TX("the list")), 19);
  EXPECT_STREQ(buf, "3 items in the list");
  EXPECT_EQ(txt_format(buf, TX("x")), 1);
  EXPECT_STREQ(buf, "x");
}

TEST(Format, PaddingIsCapped) {
  // Padding stops at 2048 characters of total width. 2048 from '*' gives 2047 spaces and the
  // digit, while %5000i gives 2048 spaces and the digit. Precision is not capped: "0." plus 3000
  // digits is 3002.
  EXPECT_EQ(run_format("%*i", args(2048, 5)), std::string(2047, ' ') + "5");
  EXPECT_EQ(run_format("%5000i", args(5)), std::string(2048, ' ') + "5");
  EXPECT_EQ(run_format("%5000o|", args()), std::string(2048, ' ') + "|");
  EXPECT_EQ(run_format("%.3000i", args(5)).size(), 3002u);
}

TEST(Format, BoundedFormatTruncates) {
  char buf[16];
  memset(buf, 'Z', sizeof buf);
  const txt_arg a[1] = {txt_pack("a rather long argument")};
  // With size 8, at most 7 characters and a terminator are written, and buf[8] keeps its 'Z'.
  EXPECT_EQ(txt_vformat_n(buf, 8, "[%s]", a, 1), 7);
  EXPECT_STREQ(buf, "[a rath");
  EXPECT_EQ(buf[8], 'Z');
  const txt_arg w[1] = {txt_pack(40)};
  EXPECT_EQ(txt_vformat_n(buf, 8, "%*i", w, 1), 7);
  // Size 1 leaves only the terminator.
  EXPECT_EQ(txt_vformat_n(buf, 1, "abc", nullptr, 0), 0);
  EXPECT_STREQ(buf, "");
}

TEST(Format, NumberToTextHelpers) {
  char buf[80];
  struct {
    void (*fn)(uint64_t, char*);
    uint64_t v;
    const char* expected;
  } cases[] = {
      {txt_u64_to_dec, 0, "0"},
      {txt_u64_to_dec, UINT64_MAX, "18446744073709551615"},
      {txt_u64_to_hex, 0, "0"},
      {txt_u64_to_hex, 0xDEADBEEF01ull, "DEADBEEF01"},
      {txt_u64_to_bin, 0, "0"},
      {txt_u64_to_bin, 6, "110"},
  };
  for (const auto& c : cases) {
    c.fn(c.v, buf);
    EXPECT_STREQ(buf, c.expected);
  }
  // INT64_MIN has no positive counterpart, so it is checked on its own.
  txt_i64_to_dec(INT64_MIN, buf);
  EXPECT_STREQ(buf, "-9223372036854775808");
  txt_i64_to_dec(-7, buf);
  EXPECT_STREQ(buf, "-7");
  txt_i64_to_dec(0, buf);
  EXPECT_STREQ(buf, "0");
}

// ---- writers ----

std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    // The pipes are non-blocking, so an empty pipe returns -1 instead of waiting, which ends the
    // loop. The write end stays open, so no end-of-file arrives.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Standard output and standard error replaced by two pipes, restored after.
class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(out_, O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(err_, O_NONBLOCK), 0);
    // Output is read only after each write returns, so the pipes are enlarged to 1 MiB to hold
    // 50,000 bytes without the writer blocking.
    fcntl(out_[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(err_[1], F_SETPIPE_SZ, 1 << 20);
    saved_out_ = con_std_out;
    saved_err_ = con_std_err;
    saved_redirected_ = con_redirected;
    con_std_out = fs_from_fd(out_[1]);
    con_std_err = fs_from_fd(err_[1]);
    // Not redirected, so plain prints reach only the standard-output pipe.
    con_redirected = false;
  }
  void TearDown() override {
    con_std_out = saved_out_;
    con_std_err = saved_err_;
    con_redirected = saved_redirected_;
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) close(fd);
  }
  std::string out() { return drain(out_[0]); }
  std::string err() { return drain(err_[0]); }

  int out_[2];
  int err_[2];
  fs_handle saved_out_;
  fs_handle saved_err_;
  bool saved_redirected_;
};

TEST_F(Writers, LineFeedsBecomeCrLf) {
  EXPECT_EQ(txt_write("one\ntwo\n"), 0);
  std::string o = out();
  EXPECT_EQ(o, "one\r\ntwo\r\n");
  // Two line feeds, so two extra bytes.
  EXPECT_EQ(o.size(), strlen("one\ntwo\n") + 2);
  EXPECT_EQ(err(), "");
}

TEST_F(Writers, StoredTextsAndSingleCharacters) {
  EXPECT_EQ(txt_write(TX("stored\n")), 0);
  EXPECT_EQ(txt_write(txt_char('x')), 0);
  EXPECT_EQ(txt_write(txt_char('\n')), 0);
  EXPECT_EQ(out(), "stored\r\nx\r\n");
}

TEST_F(Writers, RedirectedOutputGoesToBoth) {
  // While redirected, printed lines go to both standard output and standard error.
  con_redirected = true;
  EXPECT_EQ(txt_print("%i line%1p\n", 2), 0);
  EXPECT_EQ(out(), "2 lines\r\n");
  EXPECT_EQ(err(), "2 lines\r\n");
}

TEST_F(Writers, RedirectOnlyHandle) {
  // Not redirected: these writes go nowhere.
  EXPECT_EQ(txt_fprint(txt_redirect_only, "log %i\n", 1), 0);
  EXPECT_EQ(txt_write_to(txt_redirect_only, "log\n"), 0);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "");
  con_redirected = true;
  // Redirected: they reach standard output only.
  EXPECT_EQ(txt_fprint(txt_redirect_only, "log %i\n", 1), 0);
  EXPECT_EQ(txt_write_to(txt_redirect_only, "end\n"), 0);
  EXPECT_EQ(out(), "log 1\r\nend\r\n");
  EXPECT_EQ(err(), "");
}

TEST_F(Writers, DiscardHandleAndGivenHandle) {
  EXPECT_EQ(txt_fprint(fs_discard, "nothing %i\n", 1), 0);
  EXPECT_EQ(txt_write_to(fs_discard, "nothing\n"), 0);
  EXPECT_EQ(txt_fprint(con_std_err, "to err\n"), 0);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "to err\r\n");
}

TEST_F(Writers, LongTextsAreWrittenInChunks) {
  std::string text;
  // The text is about 50,000 bytes, and the expected output puts '\r' before every '\n'.
  for (int i = 0; text.size() < 50000; i++) text += "line " + std::to_string(i) + "\n";
  std::string expected;
  for (char c : text) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(txt_write(text.c_str()), 0);
  EXPECT_EQ(out(), expected);
}

TEST_F(Writers, FormattedOutputIsNotTakenForAStoredText) {
  // A printed line beginning with a byte of the marker range stays as it is.
  std::string arg = "\x85xyz";
  EXPECT_EQ(txt_print("%s", arg.c_str()), 0);
  EXPECT_EQ(out(), arg);
}

TEST_F(Writers, OverlongLineIsCutAtThePrintBuffer) {
  std::string arg(30000, 'a');
  EXPECT_EQ(txt_print("%s", arg.c_str()), 0);
  // 30,000 characters come out as 20,479.
  EXPECT_EQ(out(), std::string(20479, 'a'));
}

TEST_F(Writers, ShortWriteIsReported) {
  // Every write to /dev/full fails, so each writer returns 1.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  bool saved = fs_short_write_report;
  // Turned off for the test and restored afterwards.
  fs_short_write_report = false;
  fs_handle h = fs_from_fd(full);
  EXPECT_EQ(txt_write_to(h, "data\n"), 1);
  EXPECT_EQ(txt_fprint(h, "%i\n", 5), 1);
  con_std_out = h;
  EXPECT_EQ(txt_print("x"), 1);
  fs_short_write_report = saved;
  // Pointed back at the pipe before /dev/full is closed.
  con_std_out = fs_from_fd(out_[1]);
  close(full);
}

}  // namespace
