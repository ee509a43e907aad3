// Message boxes: an SDL box when a display is available; otherwise the
// caption and text go to standard error and the box counts as closed at
// once, so a run without a display never waits on a box.
#include <SDL2/SDL.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "runtime/con.h"
#include "runtime/err.h"
#include "runtime/fs.h"
#include "runtime/stored_text.h"
#include "runtime/txt.h"

namespace {

// Button results of the system's boxes.
constexpr int32_t box_ok = 1, box_cancel = 2, box_abort = 3, box_retry = 4, box_ignore = 5, box_yes = 6,
                  box_no = 7;

std::atomic<int32_t> box_display{-1};  // -1 not probed yet, 0 none, 1 available

struct box_buttons {
  int32_t count;
  int32_t ids[3];
  txt_stored labels[3];
};

box_buttons box_buttons_of(uint32_t type) {
  switch (type & 0xF) {
    case 1: return {2, {box_ok, box_cancel, 0}, {TX("OK"), TX("Cancel"), txt_stored{}}};
    case 2: return {3, {box_abort, box_retry, box_ignore}, {TX("Abort"), TX("Retry"), TX("Ignore")}};
    case 3: return {3, {box_yes, box_no, box_cancel}, {TX("Yes"), TX("No"), TX("Cancel")}};
    case 4: return {2, {box_yes, box_no, 0}, {TX("Yes"), TX("No"), txt_stored{}}};
    case 5: return {2, {box_retry, box_cancel, 0}, {TX("Retry"), TX("Cancel"), txt_stored{}}};
    default: return {1, {box_ok, 0, 0}, {TX("OK"), txt_stored{}, txt_stored{}}};
  }
}

// Writes a text to standard error with line feeds as CR LF; failures are
// ignored (this path serves the fatal and crash reports).
void box_write_err(txt_in text_in) {
  const char* text = text_in;
  fs_handle h = con_std_err != fs_null ? con_std_err : fs_from_fd(2);
  int fd = fs_fd(h);
  if (fd < 0) fd = 2;
  char chunk[512];
  size_t n = 0;
  for (const char* p = text;; p++) {
    if (*p == 0 || n + 2 > sizeof chunk) {
      size_t done = 0;
      while (done < n) {
        ssize_t r = ::write(fd, chunk + done, n - done);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
      }
      n = 0;
      if (*p == 0) break;
    }
    if (*p == '\n') chunk[n++] = '\r';
    chunk[n++] = *p;
  }
}

}  // namespace

bool err_display_available() {
  int32_t d = box_display.load();
  if (d >= 0) return d == 1;
  d = 0;
  const char* x = getenv(txt_decipher(TX("DISPLAY")));
  const char* w = getenv(txt_decipher(TX("WAYLAND_DISPLAY")));
  if ((x != nullptr && x[0] != 0) || (w != nullptr && w[0] != 0)) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
      const char* driver = SDL_GetCurrentVideoDriver();
      // The headless drivers have no screen to show a box on.
      d = driver != nullptr && strcmp(driver, txt_decipher(TX("dummy"))) != 0 &&
          strcmp(driver, txt_decipher(TX("offscreen"))) != 0 ? 1 : 0;
    }
  }
  box_display.store(d);
  return d == 1;
}

int32_t err_message_box(uint32_t type, txt_in caption, txt_in text) {
  const char* cap = caption == nullptr ? "" : caption.p;
  box_buttons b = box_buttons_of(type);
  if (!err_display_available()) {
    box_write_err(cap);
    if (cap[0] != 0) box_write_err(TX(": "));
    box_write_err(text);
    box_write_err(TX("\n"));
    return b.ids[0];
  }
  uint32_t flags = SDL_MESSAGEBOX_INFORMATION;
  switch (type & 0xF0) {
    case 0x10: flags = SDL_MESSAGEBOX_ERROR; break;
    case 0x30: flags = SDL_MESSAGEBOX_WARNING; break;
    default: break;
  }
  SDL_MessageBoxButtonData buttons[3];
  for (int32_t i = 0; i < b.count; i++) {
    buttons[i].flags = i == 0 ? SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT : 0;
    if (b.ids[i] == box_cancel || b.ids[i] == box_no) buttons[i].flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
    buttons[i].buttonid = b.ids[i];
    buttons[i].text = txt_decipher(b.labels[i]);
  }
  SDL_MessageBoxData data{};
  data.flags = flags;
  data.title = cap;
  data.message = text;
  data.numbuttons = b.count;
  data.buttons = buttons;
  int pressed = -1;
  if (SDL_ShowMessageBox(&data, &pressed) != 0) {
    // The box could not be shown: the text must not be lost.
    box_write_err(cap);
    box_write_err(TX(": "));
    box_write_err(text);
    box_write_err(TX("\n"));
    return b.ids[0];
  }
  return pressed < 0 ? b.ids[b.count - 1] : pressed;
}

int32_t txt_vmessage_box(void* owner, uint32_t type, txt_in caption, txt_in fmt, const txt_arg* args,
                         int32_t nargs) {
  (void)owner;  // boxes have no owner window here
  char text[1024];
  txt_vformat_n(text, sizeof text, fmt, args, nargs);
  return err_message_box(type, caption, text);
}
