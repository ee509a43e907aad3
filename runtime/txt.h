// Formatted text output (format.cpp) and stored-text deciphering (decipher.cpp).
// Results: formatters return the characters written; writers 0, or 1 when a
// write was short.
#pragma once
#include <type_traits>
#include "runtime/rt_types.h"
#include "runtime/stored_text.h"

// ---- deciphering ----
extern bool txt_strict;                 // a damaged stored text is fatal when set
constexpr uint32_t txt_crash_null_text = 0xC0000005;     // crash code: a null text was passed
constexpr uint32_t txt_crash_damaged_text = 0xC0000025;  // crash code: damaged stored text, strict on

// ---- formatting ----
// One argument slot. Each argument of a formatting call packs into one slot:
// integers are widened (signed ones sign-extended) to 64 bits, pointers and
// texts keep their address. A conversion without '~' reads the low 32 bits,
// with '~' all 64.
struct txt_arg {
  uint64_t v;
};
template <class T>
constexpr txt_arg txt_pack(T x) {
  if constexpr (std::is_same_v<T, txt_stored>) {
    return txt_arg{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(txt_decipher(x)))};
  } else if constexpr (std::is_same_v<T, txt_in>) {
    return txt_arg{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(x.p))};
  } else if constexpr (std::is_pointer_v<T>) {
    return txt_arg{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(x))};
  } else if constexpr (std::is_enum_v<T>) {
    return txt_arg{static_cast<uint64_t>(static_cast<int64_t>(x))};
  } else if constexpr (std::is_signed_v<T>) {
    return txt_arg{static_cast<uint64_t>(static_cast<int64_t>(x))};
  } else {
    static_assert(std::is_integral_v<T>, "format arguments are integers, texts or pointers");
    return txt_arg{static_cast<uint64_t>(x)};
  }
}

// The engine: returns the characters written, counted from out (so a format
// starting with %> counts the text it appended to). Unchecked output size.
int32_t txt_vformat(char* out, txt_in fmt, const txt_arg* args, int32_t nargs);
// The same engine writing at most size - 1 characters and a terminating 0:
// the writers use it so that a long argument cannot overrun their buffers.
int32_t txt_vformat_n(char* out, int32_t size, txt_in fmt, const txt_arg* args, int32_t nargs);
template <class... A>
int32_t txt_format(char* out, txt_in fmt, A... a) {
  const txt_arg args[sizeof...(A) + 1] = {txt_pack(a)..., txt_arg{0}};
  return txt_vformat(out, fmt, args, sizeof...(A));
}

int32_t txt_write(txt_in text);                 // 0, or 1 if a write was short
int32_t txt_write_to(fs_handle h, txt_in text);
int32_t txt_vprint(txt_in fmt, const txt_arg* args, int32_t nargs);
int32_t txt_vfprint(fs_handle h, txt_in fmt, const txt_arg* args, int32_t nargs);
template <class... A>
int32_t txt_print(txt_in fmt, A... a) {
  const txt_arg args[sizeof...(A) + 1] = {txt_pack(a)..., txt_arg{0}};
  return txt_vprint(fmt, args, sizeof...(A));
}
template <class... A>
int32_t txt_fprint(fs_handle h, txt_in fmt, A... a) {
  const txt_arg args[sizeof...(A) + 1] = {txt_pack(a)..., txt_arg{0}};
  return txt_vfprint(h, fmt, args, sizeof...(A));
}

// Message boxes (msgbox.cpp): an SDL box when a display is available;
// otherwise the text goes to standard error and the box counts as closed.
// Type flags keep the system's values (0x10 error, 0x30 warning, 0x40 info).
int32_t txt_vmessage_box(void* owner, uint32_t type, txt_in caption, txt_in fmt,
                         const txt_arg* args, int32_t nargs);
template <class... A>
int32_t txt_message_box(void* owner, uint32_t type, txt_in caption, txt_in fmt, A... a) {
  const txt_arg args[sizeof...(A) + 1] = {txt_pack(a)..., txt_arg{0}};
  return txt_vmessage_box(owner, type, caption, fmt, args, sizeof...(A));
}
// Debug output (format.cpp): goes to standard error with a "debug: " prefix,
// and only while a debugger is attached to the process (checked once), so
// ordinary runs and captured logs stay clean.
void txt_vdebug_print(txt_in fmt, const txt_arg* args, int32_t nargs);
template <class... A>
void txt_debug_print(txt_in fmt, A... a) {
  const txt_arg args[sizeof...(A) + 1] = {txt_pack(a)..., txt_arg{0}};
  txt_vdebug_print(fmt, args, sizeof...(A));
}

// Shortest digits, "0" for zero, terminated; hexadecimal digits are upper case.
void txt_i64_to_dec(int64_t v, char* out);
void txt_u64_to_dec(uint64_t v, char* out);
void txt_u64_to_hex(uint64_t v, char* out);
void txt_u64_to_bin(uint64_t v, char* out);
