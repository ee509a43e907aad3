// String and number utilities.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "runtime/stored_text.h"
#include "runtime/text.h"
#include "runtime/txt.h"

namespace {

// Every byte value is checked. Bytes 128 to 255 must carry no class bits at all, so a byte of a
// multi-byte UTF-8 character never counts as a letter, digit, space or punctuation.
TEST(Strings, CharacterClassTable) {
  // Reference: the C library's classification in the "C" locale, limited to 0..127.
  for (int c = 0; c < 256; c++) {
    uint8_t expected = 0;
    if (c < 128) {
      if (isupper(c)) expected |= text_upper_bit;
      if (islower(c)) expected |= text_lower_bit;
      if (isdigit(c)) expected |= text_digit_bit;
      if (isspace(c)) expected |= text_space_bit;
      if (ispunct(c)) expected |= text_punct_bit;
      if (iscntrl(c)) expected |= text_control_bit;
      // The blank bit is set for the space character alone. A tab gets the space and control bits
      // but not the blank bit.
      if (c == ' ') expected |= text_blank_bit;
      if (isxdigit(c)) expected |= text_hex_bit;
    }
    EXPECT_EQ(text_class[c], expected) << "byte " << c;
  }
}

// Each function here takes a plain char pointer, TX stored text or a one-character txt_char, and
// gives the same result for the same characters.
TEST(Strings, LengthCopyAppendInsert) {
  char buf[64];
  EXPECT_EQ(text_len("abc"), 3);
  EXPECT_EQ(text_len(""), 0);
  EXPECT_EQ(text_len(TX("stored")), 6);
  EXPECT_EQ(text_len(txt_char('x')), 1);

  EXPECT_EQ(text_copy(buf, TX("copied")), buf);
  EXPECT_STREQ(buf, "copied");
  text_copy(buf, txt_char('q'));
  EXPECT_STREQ(buf, "q");

  // The raw copy keeps a stored form as it is.
  char* stored = TX("raw").s;
  // The stored form is saved first, so the checks prove that the copy matches it byte for byte and
  // that the source was left unchanged.
  std::string stored_form(stored);
  text_copy_raw(buf, stored);
  EXPECT_EQ(std::string(buf), stored_form);
  EXPECT_EQ(std::string(stored), stored_form);

  // A count of zero or below gives an empty string. A count longer than the text copies the whole
  // text.
  const struct {
    const char* text;
    int32_t n;
    const char* expected;
  } copy_n[] = {{"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"abc", 0, ""}, {"abc", -1, ""}};
  for (const auto& c : copy_n) {
    // Filling with Z first proves that text_copy_n writes its own terminator rather than relying
    // on a zeroed buffer.
    memset(buf, 'Z', sizeof buf);
    text_copy_n(buf, c.text, c.n);
    EXPECT_STREQ(buf, c.expected);
  }

  strcpy(buf, "ab");
  text_append(buf, TX("cd"));
  text_append(buf, txt_char('e'));
  EXPECT_STREQ(buf, "abcde");

  strcpy(buf, "hello world");
  // text_insert shifts the tail right in place and returns the insertion point. The 64-byte buffer
  // must hold the grown text.
  EXPECT_EQ(text_insert(buf + 5, ","), buf + 5);
  EXPECT_STREQ(buf, "hello, world");
  text_insert(buf, TX(">> "));
  EXPECT_STREQ(buf, ">> hello, world");
  // Inserting at the terminator acts as an append.
  text_insert(buf + strlen(buf), "!");
  EXPECT_STREQ(buf, ">> hello, world!");
}

// text_compare returns only -1, 0 or 1, and compares bytes as unsigned: 0xE9 sorts after z, and a
// before 0x80. A proper prefix sorts first.
TEST(Strings, Compare) {
  const struct {
    const char* a;
    const char* b;
    int32_t expected;
  } cases[] = {
      {"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1}, {"ab", "abc", -1},
      {"", "", 0},       {"\xe9", "z", 1},   {"a", "\x80", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(text_compare(c.a, c.b), c.expected) << c.a << " / " << c.b;
  EXPECT_EQ(text_compare(TX("same"), "same"), 0);
  EXPECT_EQ(text_compare(txt_char('b'), "a"), 1);

  // text_compare_n stops after n bytes or at the shorter text's end, and n of zero always gives 0.
  EXPECT_EQ(text_compare_n("abcX", "abcY", 3), 0);
  EXPECT_EQ(text_compare_n("abcX", "abcY", 4), -1);
  EXPECT_EQ(text_compare_n("ab", "abc", 5), -1);
  EXPECT_EQ(text_compare_n("x", "y", 0), 0);

  const struct {
    const char* a;
    const char* b;
    int32_t expected;
  } nocase[] = {
      {"Hello", "hELLO", 0}, {"abc", "ABD", 'c' - 'd'}, {"b", "A", 'b' - 'a'}, {"ab", "a", 'b'},
      {"[", "{", '[' - '{'},  // only A..Z fold
      {"\xc9", "\xe9", 0xc9 - 0xe9},
  };
  // The case-free compare returns the difference of the first unequal bytes after folding: for ab
  // against a, the terminator gives 'b' minus 0, which is 98. Only A to Z fold, so [ and { differ
  // by -32, and so do 0xC9 and 0xE9.
  for (const auto& c : nocase) EXPECT_EQ(text_compare_nocase(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

// An empty needle, whether empty text or txt_char(0), finds nothing instead of matching at the
// start.
TEST(Strings, Find) {
  const char* t = "abcabc";
  EXPECT_EQ(text_find(t, "ca"), t + 2);
  EXPECT_EQ(text_find(t, "abc"), t);
  EXPECT_EQ(text_find(t, "abd"), nullptr);
  EXPECT_EQ(text_find(t, ""), nullptr);
  EXPECT_EQ(text_find(t, txt_char('c')), t + 2);
  EXPECT_EQ(text_find(t, txt_char(0)), nullptr);
  EXPECT_EQ(text_find(t, TX("bc")), t + 1);
  EXPECT_EQ(text_find("", "a"), nullptr);
}

// The count is the number of replacements. Matches are taken left to right without overlap, and
// scanning resumes after the inserted text. So a to aa in banana stops at 3, and aaaa with aa to a
// gives aa, not a. An empty pattern changes nothing.
TEST(Strings, ReplaceAll) {
  const struct {
    const char* text;
    const char* find;
    const char* repl;
    int32_t count;
    const char* expected;
  } cases[] = {
      {"banana", "a", "aa", 3, "baanaanaa"},
      {"banana", "an", "", 2, "ba"},
      {"banana", "x", "y", 0, "banana"},
      {"aaaa", "aa", "a", 2, "aa"},
      {"a\\b\\c", "\\", "/", 2, "a/b/c"},
      {"abc", "", "x", 0, "abc"},
      {"", "a", "b", 0, ""},
      {"%1 and %1", "%1", "value", 2, "value and value"},
  };
  for (const auto& c : cases) {
    char buf[128];
    strcpy(buf, c.text);
    EXPECT_EQ(text_replace_all(buf, c.find, c.repl), c.count) << c.text;
    EXPECT_STREQ(buf, c.expected);
  }
  char buf[32] = "a-b-c";
  EXPECT_EQ(text_replace_all(buf, txt_char('-'), txt_char('+')), 2);
  EXPECT_STREQ(buf, "a+b+c");
}

// text_upper folds only ASCII letters, so 0xE9 stays as it is.
TEST(Strings, UpperAndTrimming) {
  char buf[64] = "mixed Case 123 \xe9z";
  EXPECT_EQ(text_upper(buf), buf);
  EXPECT_STREQ(buf, "MIXED CASE 123 \xe9Z");

  const struct {
    const char* text;
    int32_t before;
    const char* right;
    const char* left;
  } cases[] = {
      {"ab  \t\r\n", 7, "ab", "ab  \t\r\n"},
      {"  ab", 4, "  ab", "ab"},
      {" \t a b \n", 8, " \t a b", "a b \n"},
      {"   ", 3, "", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    char r[64];
    char l[64];
    strcpy(r, c.text);
    strcpy(l, c.text);
    // text_trim_right returns the length before trimming: 7 for ab followed by two blanks, a tab
    // and CR LF.
    EXPECT_EQ(text_trim_right(r), c.before);
    EXPECT_STREQ(r, c.right);
    // text_trim_left moves the remaining text to the front of the same buffer and returns that
    // buffer.
    EXPECT_EQ(text_trim_left(l), l);
    EXPECT_STREQ(l, c.left);
  }
}

// text_skip_space returns null when only white space remains. text_skip_blank instead returns the
// terminator, and it skips tabs as well as spaces.
TEST(Strings, SkipSpaceAndBlank) {
  const char* t = "  \tab";
  EXPECT_EQ(text_skip_space(t), t + 3);
  EXPECT_EQ(text_skip_space("   "), nullptr);
  EXPECT_EQ(text_skip_space(""), nullptr);
  const char* blanks = " \t ";
  EXPECT_EQ(text_skip_blank(blanks), blanks + 3);
  EXPECT_EQ(text_skip_blank(t), t + 3);
}

// Words honour double quotes, while tokens split only at white space. A closing quote ends a word
// even with no blank after it. An empty pair of quotes is still a word, and an unclosed quote runs
// to the end of the text.
TEST(Strings, WordsAndTokens) {
  const struct {
    const char* text;
    int32_t words;
    int32_t tokens;
  } counts[] = {
      {"copy \"my file.txt\" dest", 3, 4},
      {"", 0, 0},
      {"   ", 0, 0},
      {"one", 1, 1},
      {"  a  b\tc\n", 3, 3},
      {"\"unterminated quote here", 1, 3},
      {"\"a\"b c", 3, 2},
      {"x \"\" y", 3, 3},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(text_word_count(c.text), c.words) << c.text;
    EXPECT_EQ(text_token_count(c.text), c.tokens) << c.text;
  }

  // Copies return 0 on success. They return 1 with an empty output when n is zero or past the last
  // item. Word copies drop the quotes; token copies keep them.
  const struct {
    const char* text;
    int32_t n;
    int32_t word_result;
    const char* word;
    int32_t token_result;
    const char* token;
  } copies[] = {
      {"copy \"my file.txt\" dest", 1, 0, "copy", 0, "copy"},
      {"copy \"my file.txt\" dest", 2, 0, "my file.txt", 0, "\"my"},
      {"copy \"my file.txt\" dest", 3, 0, "dest", 0, "file.txt\""},
      {"copy \"my file.txt\" dest", 4, 1, "", 0, "dest"},
      {"copy \"my file.txt\" dest", 5, 1, "", 1, ""},
      {"copy", 0, 1, "", 1, ""},
      {"\"open ended", 1, 0, "open ended", 0, "\"open"},
      {"x \"\" y", 2, 0, "", 0, "\"\""},
      {"  lead", 1, 0, "lead", 0, "lead"},
  };
  for (const auto& c : copies) {
    char out[64];
    EXPECT_EQ(text_word_copy(c.text, c.n, out), c.word_result) << c.text << " #" << c.n;
    EXPECT_STREQ(out, c.word) << c.text << " #" << c.n;
    EXPECT_EQ(text_token_copy(c.text, c.n, out), c.token_result) << c.text << " #" << c.n;
    EXPECT_STREQ(out, c.token) << c.text << " #" << c.n;
  }

  // Token numbers start at 1. Token 3 starts at offset 9, just past "copy " and the quote-led "my
  // ".
  const char* t = "copy \"my file.txt\" dest";
  EXPECT_EQ(text_token_nth(t, 1), t);
  EXPECT_EQ(text_token_nth(t, 3), t + 9);
  EXPECT_EQ(text_token_nth(t, 5), nullptr);
  EXPECT_EQ(text_token_nth(t, 0), nullptr);
  // text_word_end points at the word's last character: offset 3 for copy, and offset 17, the
  // closing quote, for the quoted word starting at 5. An unclosed quote ends at the character
  // before the terminator.
  EXPECT_EQ(text_word_end(t), t + 3);
  EXPECT_EQ(text_word_end(t + 5), t + 17);
  const char* open = "\"abc";
  EXPECT_EQ(text_word_end(open), open + 3);

  EXPECT_EQ(text_word_count(TX("stored text \"of words\"")), 3);
}

// Codes are 0 for a value, 1 for overflow and 2 for no digits. On overflow the end still moves
// past every digit. With no digits it stays at the very start, even after skipped blanks or a
// sign. A sign must touch its first digit, and parsing stops at the first non-digit.
TEST(Strings, ParseInt) {
  const struct {
    const char* text;
    int32_t result;
    int32_t value;
    ptrdiff_t end;  // offset of the end output
  } cases[] = {
      {"  -2147483648x", 0, INT32_MIN, 13},
      {"2147483647", 0, INT32_MAX, 10},
      {"2147483648", 1, 0, 10},
      {"-2147483649", 1, 0, 11},
      {"99999999999999999999", 1, 0, 20},
      {"+", 2, 0, 0},
      {"-", 2, 0, 0},
      {"", 2, 0, 0},
      {"  x1", 2, 0, 0},
      {"+17 rest", 0, 17, 3},
      {"\t42", 0, 42, 3},
      {"-0", 0, 0, 2},
      {"007", 0, 7, 3},
      {"12.5", 0, 12, 2},
      {"- 5", 2, 0, 0},
  };
  for (const auto& c : cases) {
    int32_t v = -999;
    const char* end = nullptr;
    EXPECT_EQ(text_parse_int(c.text, &end, &v), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      EXPECT_EQ(v, -999) << "value untouched on failure: " << c.text;
    }
    EXPECT_EQ(end - c.text, c.end) << c.text;
  }
  int32_t v = 0;
  // The end output may be null.
  EXPECT_EQ(text_parse_int(TX("-31"), nullptr, &v), 0);
  EXPECT_EQ(v, -31);
}

// The value is the number times ten to the decimals, rounded half away from zero. For example,
// 12.345 with 2 decimals gives 1234.5, which rounds to 1235, and -1.25 with 1 decimal gives -13.
// Rounding can cause overflow, as with 214748364.75. A second point gives 2 with the end on that
// point. No digits, overflow or too many decimals give 1, but zero passes with any decimals.
TEST(Strings, ParseFixed) {
  const struct {
    const char* text;
    int32_t decimals;
    int32_t result;
    int32_t value;
    ptrdiff_t end;
  } cases[] = {
      {"12.345", 2, 0, 1235, 6},
      {"-0.5", 0, 0, -1, 4},
      {"7", 3, 0, 7000, 1},
      {"1.2.3", 1, 2, 0, 3},
      {"12.344", 2, 0, 1234, 6},
      {"12.3449", 2, 0, 1234, 7},
      {"0.149", 1, 0, 1, 5},
      {"-1.25", 1, 0, -13, 5},
      {"+3.5", 1, 0, 35, 4},
      {"  .5", 1, 0, 5, 4},
      {"5.", 2, 0, 500, 2},
      {"9.99", 1, 0, 100, 4},
      {".", 2, 1, 0, 1},
      {"", 2, 1, 0, 0},
      {"-", 0, 1, 0, 1},
      {"abc", 0, 1, 0, 0},
      {"2147483647", 0, 0, INT32_MAX, 10},
      {"2147483648", 0, 1, 0, 10},
      {"214748364.7", 1, 0, INT32_MAX, 11},
      {"214748364.8", 1, 1, 0, 11},
      {"214748364.75", 1, 1, 0, 12},
      {"-214748364.7", 1, 0, -INT32_MAX, 12},
      {"3", 10, 1, 0, 1},
      {"0", 12, 0, 0, 1},
      {"123456789012", 0, 1, 0, 12},
      {"1.5 MHz", 3, 0, 1500, 3},
  };
  for (const auto& c : cases) {
    int32_t v = -999;
    const char* end = nullptr;
    EXPECT_EQ(text_parse_fixed(c.text, &end, c.decimals, &v), c.result) << c.text << " d=" << c.decimals;
    if (c.result == 0) {
      EXPECT_EQ(v, c.value) << c.text << " d=" << c.decimals;
    }
    EXPECT_EQ(end - c.text, c.end) << c.text;
  }
  int32_t v = 0;
  EXPECT_EQ(text_parse_fixed(TX("1.5"), nullptr, 1, &v), 0);
  EXPECT_EQ(v, 15);
}

// Leading zeros do not count towards the 16-digit limit. A 17th significant digit overflows with
// the end past it. No 0x prefix is read: 0x10 yields 0 and stops at x. On failure the value is
// left untouched.
TEST(Strings, ParseHex) {
  const struct {
    const char* text;
    int32_t result;
    uint64_t value;
    ptrdiff_t end;
  } cases[] = {
      {"  1aF", 0, 0x1AF, 5},
      {"ffffffffffffffff", 0, UINT64_MAX, 16},
      {"00000000000000000001", 0, 1, 20},
      {"10000000000000000", 1, 0, 17},
      {"xyz", 2, 0, 0},
      {"", 2, 0, 0},
      {"0x10", 0, 0, 1},
      {"DEADbeef g", 0, 0xDEADBEEF, 8},
  };
  for (const auto& c : cases) {
    uint64_t v = 12345;
    const char* end = nullptr;
    EXPECT_EQ(text_parse_hex(c.text, &end, &v), c.result) << c.text;
    EXPECT_EQ(v, c.result == 0 ? c.value : 12345u) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
  }
}

// Each recognised Unicode space in UTF-8 becomes one ASCII blank, shortening the string in place,
// and the return value counts them. Other multi-byte characters and sequences cut off at the end
// are left as they are and not counted.
TEST(Strings, SpacesToAscii) {
  const struct {
    std::string text;
    int32_t count;
    std::string expected;
  } cases[] = {
      {"two\xc2\xa0words", 1, "two words"},
      {"plain text", 0, "plain text"},
      {"caf\xc3\xa9", 0, "caf\xc3\xa9"},
      {"a\xe1\x9a\x80" "b\xe1\xa0\x8e" "c", 2, "a b c"},
      {"\xe2\x80\x80\xe2\x80\x85\xe2\x80\x8b|", 3, "   |"},
      {"\xe2\x80\x8c", 0, "\xe2\x80\x8c"},  // zero-width non-joiner is no space
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xaf" "d\xe2\x81\x9f" "e\xe3\x80\x80" "f", 5, "a b c d e f"},
      {"\xc2\xa0\xc2\xa0", 2, "  "},
      {"cut\xe2\x80", 0, "cut\xe2\x80"},
      {"\xc2", 0, "\xc2"},
  };
  for (const auto& c : cases) {
    char buf[128];
    strcpy(buf, c.text.c_str());
    EXPECT_EQ(text_spaces_to_ascii(buf), c.count) << c.text;
    EXPECT_EQ(std::string(buf), c.expected);
  }
}

}  // namespace

// Control characters other than newline and tab become caret pairs, such as ^A for 1 and ^? for
// 127. The size is the buffer capacity including the terminator. Output stops where a pair would
// not fit, keeping a lone caret if only that fits, and the length written is returned.
TEST(Strings, MakeVisibleShowsControlCharacters) {
  struct visible_case {
    std::string in;
    int32_t size;
    std::string out;
  };
  const visible_case cases[] = {
      {"plain text", 64, "plain text"},
      {"line\nand\ttab", 64, "line\nand\ttab"},
      {"esc\x1b[2Jx", 64, "esc^[[2Jx"},
      {"\x01\x7f", 64, "^A^?"},
      {"ab\x1b", 4, "ab^"},      // cut at the buffer, terminated
      {"\x1b\x1b\x1b", 5, "^[^["},
  };
  for (const visible_case& c : cases) {
    // The buffer is at least the given size and holds the whole input plus a terminator,
    // zero-filled, because the expansion works in place.
    std::vector<char> buf(static_cast<size_t>(std::max<int32_t>(c.size, static_cast<int32_t>(c.in.size()) + 1)), 0);
    std::copy(c.in.begin(), c.in.end(), buf.begin());
    const int32_t n = text_make_visible(buf.data(), c.size);
    EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
    EXPECT_EQ(n, static_cast<int32_t>(c.out.size()));
  }
}
