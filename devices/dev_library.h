// The device library of a front end: loaded by file name and its entry
// table bound by name in one step, released in one step. The front end holds
// its own module lock around both; nothing here locks.
//
// Results of dev_library_load: 0 loaded and bound; dev_library_not_loaded;
// dev_library_entry_missing (the library has been released again).
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/runtime.h"

constexpr int32_t dev_library_not_loaded = 1;      // the file cannot be loaded
constexpr int32_t dev_library_entry_missing = 2;   // an entry of the table is not in it

// A front end's entry table: names in binding order, the slots they fill.
// Library threads counted in in_flight are inside the front end's
// callbacks; the library is not released under them (at most wait_ms).
struct dev_library_table {
  const txt_stored* names;
  void** slots;
  int32_t count;
  const std::atomic<int32_t>* in_flight;
  int32_t wait_ms;
};

int32_t dev_library_load(txt_in name, const dev_library_table& table, sys_library* library);
// Drops the mapping once no library thread runs inside a callback and
// clears the table, so no stale entry is called.
void dev_library_release(const dev_library_table& table, sys_library* library);
