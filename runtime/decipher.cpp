// Deciphering of stored texts in place, once in the life of the process.
//
// Every runtime operation that takes a text passes it through here, so the
// common case, an already plain text, is two byte tests without the lock.
// The deciphering itself runs under one process-wide ticket lock and writes
// the first byte last (with release ordering): a thread that sees a plain
// first byte on the fast path therefore sees the whole plain text.
//
// The bytes a fast-path reader may look at while another thread deciphers
// (positions 0 and 1) are accessed atomically on both sides.
#include <atomic>

#include "runtime/err.h"
#include "runtime/stored_text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

bool txt_strict = false;

namespace {

ticket_lock decipher_lock;

inline bool is_marker(unsigned char c) { return c >= 128 && c <= 159; }

inline unsigned char load_byte(char* p, std::memory_order order) {
  return static_cast<unsigned char>(std::atomic_ref<char>(*p).load(order));
}

inline void store_byte(char* p, unsigned char v, std::memory_order order) {
  std::atomic_ref<char>(*p).store(static_cast<char>(v), order);
}

// Called with the lock held and a marker at t[0]. Returns false when the
// check value does not match (the text is left as it is).
bool decipher_locked(char* t) {
  unsigned char marker = static_cast<unsigned char>(t[0]);
  unsigned check = 0;
  size_t n = 0;
  while (t[n + 1] != 0) {
    check ^= static_cast<unsigned char>(t[n + 1]);
    n++;
  }
  if ((check & 0x1F) != (marker & 0x1F)) return false;

  uint16_t state = txt_key_seed;
  unsigned char first = 0;
  for (size_t i = 1; i <= n; i++) {
    state = txt_key_next(state);
    unsigned k = state % txt_key_modulus;
    unsigned c = static_cast<unsigned char>(t[i]);
    // The encipherer writes the key byte itself where the sum would be 0.
    unsigned char plain = static_cast<unsigned char>(c == k ? (0u - k) & 0xFF : (c - k) & 0xFF);
    if (i == 1) {
      first = plain;
    } else {
      store_byte(t + i - 1, plain, std::memory_order_relaxed);
    }
  }
  store_byte(t + n, 0, std::memory_order_relaxed);
  store_byte(t, first, std::memory_order_release);
  return true;
}

}  // namespace

char* txt_decipher(txt_stored stored) {
  const char* text = stored.s;
  char* t = stored.s;
  if (text == nullptr) err_crash_now(txt_crash_null_text, RT_CALLER());
  if (txt_is_char(text)) return t;

  if (!is_marker(load_byte(t, std::memory_order_acquire))) return t;
  // A marker followed by 0 is a plain one-character text, or a one-character
  // stored text caught between its last two writes; only the lock tells the
  // two apart, so it is taken for these (rare) texts as well.
  thr_lock(&decipher_lock);
  if (!is_marker(load_byte(t, std::memory_order_relaxed)) || t[1] == 0) {
    thr_unlock(&decipher_lock);
    return t;
  }
  bool ok = decipher_locked(t);
  thr_unlock(&decipher_lock);
  if (!ok && txt_strict) err_crash_now(txt_crash_damaged_text, RT_CALLER());
  return t;
}
