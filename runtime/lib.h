// Run-time libraries (library.cpp). A bare file name is looked for first in
// the directory of the running program, then by the dynamic linker's normal
// search; never in the working directory unless the name says so.
// Results: null when a library or entry cannot be had.
#pragma once
#include "runtime/rt_types.h"

typedef void* sys_library;
sys_library sys_load_library(txt_in name);          // null when it cannot be loaded
void* sys_library_entry(sys_library lib, txt_in entry_name);  // null when missing
int32_t sys_free_library(sys_library lib);               // 0 = released
char* sys_program_dir(char* out);                         // directory of the running program, with a trailing '/'
char* sys_library_error(char* out, int32_t size);         // the loader's last error text
