// Shared steps of the 16-bit receivers' program records (rx16_program.h).
#include "programs/rx16_program.h"

#include "receiver/rx.h"
#include "receiver/rx_display.h"
#include "receiver/rx_net.h"

namespace {
constexpr int32_t retry_refreshes = 10;     // title refreshes after a failed recovery attempt
constexpr uint32_t retry_refresh_ms = 200;  // apart
}  // namespace

void rx16_status_now() {
  rx.status_dirty.store(true);
  rx_note_change(rx_change_setting);
  rx_net_send_status();
}

void rx16_retry_pause() {
  con_beep();
  for (int32_t i = 0; i < retry_refreshes && !rx.quit.load(); i++) {
    disp_flip_title();
    thr_sleep_ms(retry_refresh_ms);
  }
}
