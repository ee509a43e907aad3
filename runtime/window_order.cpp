// Restacking a window behind its siblings. The window library raises windows
// but has no call to lower one, so on X11 the window is lowered through the
// X library the window library itself has loaded; its two entries are bound
// by name once. Other window systems keep their stacking (result 1).
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include "runtime/lib.h"
#include "runtime/stored_text.h"
#include "runtime/win.h"

namespace {

typedef int (*x_lower_fn)(Display*, ::Window);
typedef int (*x_flush_fn)(Display*);

// Bound on the window thread under the video lock, so plain statics do.
x_lower_fn x_lower = nullptr;
x_flush_fn x_flush = nullptr;
bool x_bound = false;

void bind_x() {
  if (x_bound) return;
  x_bound = true;
  sys_library lib = sys_load_library(TX("libX11.so.6"));
  if (lib == nullptr) return;
  x_lower = reinterpret_cast<x_lower_fn>(sys_library_entry(lib, TX("XLowerWindow")));
  x_flush = reinterpret_cast<x_flush_fn>(sys_library_entry(lib, TX("XFlush")));
}

}  // namespace

int32_t win_native_lower(void* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(static_cast<SDL_Window*>(window), &info) ||
      info.subsystem != SDL_SYSWM_X11)
    return 1;
  bind_x();
  if (x_lower == nullptr || x_flush == nullptr) return 1;
  x_lower(info.info.x11.display, info.info.x11.window);
  x_flush(info.info.x11.display);
  return 0;
}
