// The device library of a front end (see dev_library.h).
#include "devices/dev_library.h"

// On a failed bind, the release step nulls *library and every slot, so the caller never keeps a
// partly bound table.
int32_t dev_library_load(txt_in name, const dev_library_table& table, sys_library* library) {
  *library = sys_load_library(name);
  if (!*library) return dev_library_not_loaded;
  // Any non-zero answer from the binder is reported as a missing entry, whatever its value.
  if (sys_library_bind(*library, table.names, table.slots, table.count) == 0) return 0;
  dev_library_release(table, library);
  return dev_library_entry_missing;
}

void dev_library_release(const dev_library_table& table, sys_library* library) {
  sys_free_library_idle(*library, table.in_flight, table.wait_ms);
  *library = nullptr;
  for (int32_t k = 0; k < table.count; k++) table.slots[k] = nullptr;
}
