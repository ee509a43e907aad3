// Run-time libraries (library.cpp). A bare file name is looked for first in
// the directory of the running program, then by the dynamic linker's normal
// search; never in the working directory unless the name says so.
// Results: null when a library or entry cannot be had.
#pragma once
#include <atomic>
#include "runtime/rt_types.h"

typedef void* sys_library;
sys_library sys_load_library(txt_in name);          // null when it cannot be loaded
void* sys_library_entry(sys_library lib, txt_in entry_name);  // null when missing
int32_t sys_free_library(sys_library lib);               // 0 = released
// Binds count entries by name, in table order, into slots (null where one
// is missing); returns the number missing.
int32_t sys_library_bind(sys_library lib, const txt_stored* names, void** slots, int32_t count);
// Releases a library once no thread runs inside code it called back
// (*in_flight is 0), waiting up to wait_ms in 1 ms steps; a library that is
// still in use then stays mapped rather than have a thread return into
// released code. 0 = released, 1 = kept.
int32_t sys_free_library_idle(sys_library lib, const std::atomic<int32_t>* in_flight, int32_t wait_ms);
char* sys_program_dir(char* out);                         // directory of the running program, with a trailing '/'
char* sys_library_error(char* out, int32_t size);         // the loader's last error text
