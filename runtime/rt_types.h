// Types and special values shared by several runtime modules.
#pragma once
#include <cstddef>
#include <cstdint>
#include "runtime/stored_text.h"

// File handle of the runtime. 0 is the null handle; real handles are the
// descriptor plus one (files.cpp owns the mapping).
typedef intptr_t fs_handle;
constexpr fs_handle fs_null = 0;
constexpr fs_handle fs_discard = 0xDEADBEEF;           // writes succeed and do nothing
constexpr fs_handle txt_redirect_only = 999999999;     // standard output, only while redirected

// The code position of the caller of the current function (for lock owners,
// fatal messages and reports).
#define RT_CALLER() (reinterpret_cast<uintptr_t>(__builtin_return_address(0)))

// A value below 256 passed where a text is expected stands for that one character.
inline const char* txt_char(unsigned c) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(c)); }
inline bool txt_is_char(const char* t) { return reinterpret_cast<uintptr_t>(t) < 256; }
