// Stored texts: the compile-time encipherer and txt_decipher.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/stored_text.h"
#include "runtime/txt.h"
#include "runtime/text.h"

namespace {

// Independent reference of the keystream: key byte of each position 1..n.
std::vector<unsigned> reference_keys(size_t n) {
  std::vector<unsigned> keys;
  uint32_t state = txt_key_seed;
  for (size_t i = 0; i < n; i++) {
    state = (state * txt_key_mul + txt_key_add) & 0xFFFF;
    keys.push_back(state % txt_key_modulus);
  }
  return keys;
}

// Plain bytes whose enciphered form would be 0 at positions 1..12; the
// encipherer must store the key byte instead.
#define ZERO_FORMING "A\x96@\xD2\xDF\x8B\x82\x7F\x91V\x93\xDA"

struct stored_case {
  txt_stored stored;  // TX buffer, still enciphered when the test starts
  std::string plain;
};

std::vector<stored_case> stored_cases() {
  return {
      {TX("a"), "a"},
      {TX("A"), "A"},
      {TX("hello, world"), "hello, world"},
      {TX("%i file%1p\n"), "%i file%1p\n"},
      {TX(ZERO_FORMING), ZERO_FORMING},
      {TX("A tail after a zero-forming first byte"), "A tail after a zero-forming first byte"},
      {TX("\xff\xfe\x01\x7f high and low bytes \xa0\x9f\x80"), "\xff\xfe\x01\x7f high and low bytes \xa0\x9f\x80"},
      {TX("\x96"), "\x96"},
      {TX("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"),
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
  };
}

// The stored form of a text as the encipherer must write it, from the reference keystream.
std::string reference_stored(const std::string& plain) {
  std::vector<unsigned> keys = reference_keys(plain.size());
  std::string s(1, '\0');
  unsigned check = 0;
  for (size_t i = 0; i < plain.size(); i++) {
    unsigned c = (static_cast<unsigned char>(plain[i]) + keys[i]) & 0xFF;
    if (c == 0) c = keys[i];
    s += static_cast<char>(c);
    check ^= c;
  }
  s[0] = static_cast<char>(0x80 | (check & 0x1F));
  return s;
}

TEST(Decipher, StoredFormAndRoundTrip) {
  for (const stored_case& c : stored_cases()) {
    std::string stored(c.stored.s);
    EXPECT_EQ(stored, reference_stored(c.plain)) << c.plain;
    EXPECT_EQ(stored.size(), c.plain.size() + 1);
    char* p = txt_decipher(c.stored);
    EXPECT_EQ(p, c.stored.s);
    EXPECT_EQ(std::string(p), c.plain);
    // Deciphered once: the second call finds plain text and leaves it.
    EXPECT_EQ(std::string(txt_decipher(c.stored)), c.plain);
  }
}

TEST(Decipher, ZeroFormingBytesAreStoredAsTheKey) {
  std::string plain = ZERO_FORMING;
  std::vector<unsigned> keys = reference_keys(plain.size());
  for (size_t i = 0; i < plain.size(); i++) {
    ASSERT_EQ((static_cast<unsigned char>(plain[i]) + keys[i]) & 0xFF, 0u) << "position " << i + 1;
  }
  std::string stored = reference_stored(plain);
  for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(static_cast<unsigned char>(stored[i + 1]), keys[i]);
}

// Texts from outside (a station name from a list, a file name, a network
// message) are plain: whatever their first byte, the text routines and the
// formatter take them as they are and never decipher them. A name beginning
// with a byte in 128..159 (a letter of a Western code page) once looked like
// a stored text to them.
TEST(Decipher, OutsideTextsAreNeverDeciphered) {
  const std::string outside[] = {"\x8a" "kerby Nord", "\x96\x41", "\x80", "\x9f\x85\x85 tail"};
  const bool strict = txt_strict;
  txt_strict = true;  // a text taken for a damaged stored one would crash here
  for (const std::string& t : outside) {
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    char out[128];
    text_copy(out, buf.data());
    EXPECT_EQ(std::string(out), t);
    EXPECT_EQ(text_len(buf.data()), static_cast<int32_t>(t.size()));
    EXPECT_EQ(text_compare(buf.data(), t.c_str()), 0);
    txt_format(out, TX("[%s]"), buf.data());
    EXPECT_EQ(std::string(out), "[" + t + "]");
    EXPECT_EQ(std::string(buf.data()), t) << "the outside text was changed";
  }
  txt_strict = strict;
  // A stored text given as an argument arrives deciphered.
  char out[64];
  txt_format(out, TX("<%s>"), TX("stored"));
  EXPECT_STREQ(out, "<stored>");
  text_copy(out, TX("copied"));
  EXPECT_STREQ(out, "copied");
}

TEST(Decipher, DamagedTextsAreLeftAlone) {
  const std::string plain = "a damaged text";
  const std::string good = reference_stored(plain);
  const struct {
    size_t pos;       // byte changed
    unsigned char x;  // exclusive-or applied to it
  } damage[] = {{0, 0x01}, {0, 0x1F}, {1, 0x01}, {5, 0x10}, {14, 0x04}, {7, 0x0F}};
  ASSERT_FALSE(txt_strict);
  for (const auto& d : damage) {
    std::string bad = good;
    bad[d.pos] = static_cast<char>(bad[d.pos] ^ d.x);
    std::vector<char> buf(bad.begin(), bad.end());
    buf.push_back(0);
    EXPECT_EQ(txt_decipher(txt_stored{buf.data()}), buf.data());
    EXPECT_EQ(std::string(buf.data()), bad) << "damage at " << d.pos;
  }
  // The intact form still deciphers.
  std::vector<char> buf(good.begin(), good.end());
  buf.push_back(0);
  EXPECT_EQ(std::string(txt_decipher(txt_stored{buf.data()})), plain);
}

using DecipherDeathTest = ::testing::Test;

TEST_F(DecipherDeathTest, DamagedTextIsFatalWhenStrict) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string bad = reference_stored("strict");
  bad[2] = static_cast<char>(bad[2] ^ 0x02);
  std::vector<char> buf(bad.begin(), bad.end());
  buf.push_back(0);
  EXPECT_DEATH(
      {
        txt_strict = true;
        txt_decipher(txt_stored{buf.data()});
      },
      "");
}

TEST_F(DecipherDeathTest, NullTextIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(txt_decipher(txt_stored{nullptr}), "");
}

// Two threads start on the same fresh stored text at once: both must see the
// complete plain text, whichever of them deciphers it and whichever takes the
// fast path.
TEST(Decipher, TwoThreadsOnOneText) {
  const std::vector<std::string> plains = {"x", "A", "two threads, one text", ZERO_FORMING};
  for (const std::string& plain : plains) {
    const std::string stored = reference_stored(plain);
    constexpr int rounds = 100;
    std::vector<std::vector<char>> bufs(rounds);
    for (auto& b : bufs) {
      b.assign(stored.begin(), stored.end());
      b.push_back(0);
    }
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    auto worker = [&](int) {
      for (int r = 0; r < rounds; r++) {
        ready.fetch_add(1);
        while (ready.load() < 2 * (r + 1)) std::this_thread::yield();
        char* p = txt_decipher(txt_stored{bufs[r].data()});
        if (std::string(p) != plain) mismatches.fetch_add(1);
      }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0) << plain;
    for (auto& buf : bufs) EXPECT_EQ(std::string(buf.data()), plain);
  }
}

// One thread deciphers while another keeps reading through the fast path.
TEST(Decipher, ReaderDuringDeciphering) {
  const std::string plain = "read while it changes";
  const std::string stored = reference_stored(plain);
  constexpr int rounds = 200;
  std::vector<std::vector<char>> bufs(rounds);
  for (auto& b : bufs) {
    b.assign(stored.begin(), stored.end());
    b.push_back(0);
  }
  std::atomic<int> current{-1};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    for (int r = 0; r < rounds; r++) {
      while (current.load() < r) std::this_thread::yield();
      char* p = txt_decipher(txt_stored{bufs[r].data()});
      if (std::string(p) != plain) bad.fetch_add(1);
    }
  });
  for (int r = 0; r < rounds; r++) {
    current.store(r);
    txt_decipher(txt_stored{bufs[r].data()});
  }
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
