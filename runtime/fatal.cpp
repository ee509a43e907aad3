// Fatal errors: the message on standard error, then either a box whose
// closing ends the process, or a pause so the message can be read.
#include <string.h>
#include <unistd.h>

#include "runtime/con.h"
#include "runtime/err.h"
#include "runtime/fs.h"
#include "runtime/stored_text.h"
#include "runtime/text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

std::atomic<bool> err_box_enabled{false};
std::atomic<const char*> err_caption{nullptr};
std::atomic<uint32_t> err_fatal_delay_ms{5000};
std::atomic<uint32_t> err_fatal_remind_ms{10000};

namespace {

constexpr int32_t fatal_message_size = 2048;
constexpr int32_t fatal_caption_size = 256;
constexpr int32_t fatal_box_slots = 4;  // boxes of fatal errors raised at once in several threads

struct fatal_box {
  std::atomic<bool> used;
  char caption[fatal_caption_size];
  char text[fatal_message_size];
};
fatal_box fatal_boxes[fatal_box_slots];

// A fatal error raised while this thread reports one (a short write of the
// report itself, say) only ends the process.
thread_local int32_t fatal_depth = 0;

fs_handle fatal_err_handle() { return con_std_err != fs_null ? con_std_err : fs_from_fd(2); }

void copy_bounded(char* dst, const char* src, size_t size) {
  size_t n = src == nullptr ? 0 : strnlen(src, size - 1);
  if (n != 0) memcpy(dst, src, n);
  dst[n] = 0;
}

[[noreturn]] void fatal_end() {
  con_restore();
  sys_exit(1);
}

uint32_t fatal_box_thread(void* param) {
  fatal_box* b = static_cast<fatal_box*>(param);
  err_message_box(0x41010, b->caption, b->text);
  fatal_end();
}

}  // namespace

thr_handle err_fatal_box(txt_in caption, txt_in text) {
  fatal_box* b = nullptr;
  for (auto& slot : fatal_boxes) {
    bool expected = false;
    if (slot.used.compare_exchange_strong(expected, true)) {
      b = &slot;
      break;
    }
  }
  // All slots taken: boxes already on their way end the process.
  if (b == nullptr) return nullptr;
  copy_bounded(b->caption, caption, sizeof b->caption);
  copy_bounded(b->text, text, sizeof b->text);
  thr_handle h = nullptr;
  if (thr_start(fatal_box_thread, b, nullptr, &h) != 0) fatal_box_thread(b);  // no thread: show it here
  return h;
}

void err_vfatal(txt_in fmt, const txt_arg* args, int32_t nargs) {
  if (++fatal_depth > 1) fatal_end();
  fs_handle eh = fatal_err_handle();
  char message[fatal_message_size];
  txt_vformat_n(message, sizeof message, fmt, args, nargs);
  text_make_visible(message, sizeof message);
  txt_write_to(eh, TX("\n*** Fatal error ***\n"));
  txt_write_to(eh, message);
  txt_write_to(eh, TX("\n*** The program cannot go on ***\n"));
  if (err_box_enabled.load()) {
    char caption[fatal_caption_size];
    char own[fatal_caption_size - 32];
    const char* set = err_caption.load();
    copy_bounded(own, set, sizeof own);
    txt_format(caption, TX("%s%s"), own, TX(" - fatal error"));
    err_fatal_box(caption, message);
    for (;;) {
      thr_sleep_ms(err_fatal_remind_ms.load());
      txt_write_to(eh, TX("Close the message box to end the program.\n"));
    }
  }
  thr_sleep_ms(err_fatal_delay_ms.load());
  fatal_end();
}
