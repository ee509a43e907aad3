// Fuzz target: an arbitrary byte string as a sample recording on standard
// input. The header is checked as playback checks it; a valid one lets the
// rest play through the pacing loop (with reads cut at odd sizes, as a pipe
// would deliver them) into the whole chain, with the chain's settings taken
// from the header's time field so every mode and filter gets its turn.
//
// Built with -fsanitize=fuzzer under clang (tests/fuzz/CMakeLists.txt); the
// seed regression in tests/test_playback_seeds.cpp runs the same body.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devices/dev_record.h"
#include "dsp/demod.h"
#include "dsp/filters.h"
#include "dsp/front.h"
#include "dsp/intake.h"
#include "receiver/rx_state.h"
#include "tests/rx_test.h"

namespace fuzz_playback {

struct source {
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint32_t cut;      // largest read, from the input
  uint64_t now;
  int32_t chunks;
};

int32_t read(void* c, void* buf, uint32_t count) {
  source* s = static_cast<source*>(c);
  size_t n = s->size - s->pos;
  if (n > count) n = count;
  if (s->cut != 0 && n > s->cut) n = s->cut;
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<int32_t>(n);
}
uint64_t now_ms(void* c) { return static_cast<source*>(c)->now; }
void sleep_ms(void* c, uint32_t ms) { static_cast<source*>(c)->now += ms; }
void process(void* c, const uint8_t* chunk) {
  static_cast<source*>(c)->chunks++;
  rx_process_chunk(chunk);
}
bool stop(void* c) { return static_cast<source*>(c)->chunks >= 64; }

}  // namespace fuzz_playback

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_playback;
  uint8_t header[dsp_iq_header_bytes] = {};
  if (size > 0) std::memcpy(header, data, size < sizeof header ? size : sizeof header);
  dsp_iq_header h;
  const int32_t check = dsp_iq_header_check(header, &h);
  if (check != dsp_header_ok) return 0;
  if (size < sizeof header) return 0;  // playback would have stopped at the magic

  static bool ready = false;
  if (!ready) {
    rx_test_reset();
    ready = true;
  }
  const uint32_t knobs = h.start_time;
  rx.filter_table.store(static_cast<int32_t>(knobs & 1));
  rx_select_filter(static_cast<int32_t>(knobs >> 1 & 7));
  rx.demod_mode.store(knobs >> 4 & 1 ? 1 : 2);
  rx.squelch_on.store((knobs >> 5 & 1) != 0);
  rx.rate60_chunk = (knobs >> 6 & 1) != 0;
  rx.offset_side.store(knobs >> 7 & 1 ? -1 : 1);
  rx.paused.store(false);
  rx.recording.store(false);
  rx.device_index.store(0);
  rx.device_hz.store(h.device_hz == 0 ? 1 : h.device_hz);

  source src{data + sizeof header, size - sizeof header, 0, knobs >> 8 & 0x3FFF, 1000, 0};
  const dsp_playback_io io{&src, read, now_ms, sleep_ms, process, stop};
  dsp_playback_run(&io);
  return 0;
}
