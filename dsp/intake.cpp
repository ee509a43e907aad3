// Recording format and the pacing of a played-back recording, the timing
// statistics of device blocks and the transfer test: kernels of sample
// intake. The receiver core's intake (receiver/rx_intake.cpp) runs them.
#include "dsp/intake.h"
#include "dsp/front.h"
#include <cstring>
#include "runtime/runtime.h"

namespace {

constexpr char iq_magic[4] = {'F', 'M', 'P', 0};

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Breaks per hour x 100 at 4,800,000 bytes per second, rounded.
constexpr int64_t transfer_rate_scale = 1728000000000;

// a x m / b rounded, in 128 bits: a long test multiplies its break count by
// 1.7e12 and would pass 2^63 within seconds of busy data.
int64_t rounded_muldiv(int64_t a, int64_t m, int64_t b) {
  if (b <= 0) return 0;
  // Adding b / 2 before dividing rounds halves up. One hour at 4,800,000 bytes/s is 17,280,000,000
  // bytes, so one break in it gives 1.728e12 / 1.728e10 = 100, that is 1.00 per hour.
  const __int128 q = (static_cast<__int128>(a) * m + b / 2) / b;
  return q > INT64_MAX ? INT64_MAX : static_cast<int64_t>(q);
}

// The rate is per hour x 100. From 6000 (60.00 per hour) on it is shown per minute, so 12000
// prints as 200.
void print_rate(int64_t rate) {
  if (rate >= 6000)
    txt_print(TX(" %,.2~i/min"), rate / 60);
  else
    txt_print(TX(" %,.2~i/h"), rate);
}

void print_clock_prefix() {
  int32_t day, month, year, hour, minute, second;
  tim_local_time(&day, &month, &year, &hour, &minute, &second);
  txt_print(TX("%02i:%02i:%02i "), hour, minute, second);
}

}  // namespace

// ---- header ----

uint32_t dsp_pack_time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  if (year < 2017) return 0;
  // 17 bits hold the seconds of a day, since 86,399 is below 131,072; 13:45:30 gives 49,530.
  const uint32_t seconds = static_cast<uint32_t>(hour * 3600 + minute * 60 + second) & 0x1FFFF;
  // Each field is masked to its width, so a year after 2080 wraps round; 2024 goes in as 7 << 26.
  return (static_cast<uint32_t>(year - 2017) & 63) << 26 | (static_cast<uint32_t>(month) & 15) << 22 |
         (static_cast<uint32_t>(day) & 31) << 17 | seconds;
}

void dsp_unpack_time(uint32_t packed, int32_t* year, int32_t* month, int32_t* day, int32_t* hour,
                     int32_t* minute, int32_t* second) {
  const int32_t seconds = static_cast<int32_t>(packed & 0x1FFFF);
  *year = static_cast<int32_t>(packed >> 26) + 2017;
  *month = static_cast<int32_t>(packed >> 22 & 15);
  *day = static_cast<int32_t>(packed >> 17 & 31);
  *hour = seconds / 3600;
  *minute = seconds / 60 % 60;
  *second = seconds % 60;
}

void dsp_iq_header_make(uint8_t out[dsp_iq_header_bytes], int32_t device_hz, uint32_t start_time) {
  std::memcpy(out, iq_magic, 4);
  put_le32(out + 4, static_cast<uint32_t>(dsp_iq_rate));
  put_le32(out + 8, static_cast<uint32_t>(device_hz));
  put_le32(out + 12, start_time);
}

int32_t dsp_iq_header_check(const uint8_t bytes[dsp_iq_header_bytes], dsp_iq_header* out) {
  // All fields are decoded before any check, so the caller sees the values read even on failure. A
  // bad magic is reported ahead of a bad rate.
  std::memcpy(out->magic, bytes, 4);
  out->sample_rate = static_cast<int32_t>(get_le32(bytes + 4));
  out->device_hz = static_cast<int32_t>(get_le32(bytes + 8));
  out->start_time = get_le32(bytes + 12);
  if (std::memcmp(out->magic, iq_magic, 4) != 0) return dsp_header_bad_magic;
  if (out->sample_rate != dsp_iq_rate) return dsp_header_bad_rate;
  return dsp_header_ok;
}

// ---- playback ----

bool dsp_playback_ahead(uint64_t total, uint64_t elapsed_ms) {
  // total / elapsed > 4,800 taken exactly: a truncating division would let
  // playback run up to a millisecond's worth of bytes per millisecond ahead.
  return total > dsp_bytes_per_ms * elapsed_ms;
}

void dsp_playback_header(const dsp_playback_io* io, dsp_iq_header* out) {
  // Four 4-byte reads; what a short file leaves unread stays 0 and fails the
  // magic check.
  uint8_t bytes[dsp_iq_header_bytes] = {};
  int32_t got = 0;
  for (int32_t part = 0; part < 4; part++) {
    const int32_t n = io->read(io->context, bytes + 4 * part, 4);
    got += n > 0 ? n : 0;
  }
  const int32_t check = dsp_iq_header_check(bytes, out);
  // A file shorter than its header is no recording, whatever its first bytes.
  if (check == dsp_header_bad_magic || got < dsp_iq_header_bytes)
    err_fatal(TX("Standard input is not a sample recording (wrong header)"));
  // device_hz is decoded as int32, so a stored value above 2,147,483,647 reads as negative and
  // fails here; the message prints it back as unsigned.
  if (out->device_hz <= 0)
    err_fatal(TX("The recording's centre frequency %u Hz is out of range"), static_cast<uint32_t>(out->device_hz));
  int32_t year, month, day, hour, minute, second;
  dsp_unpack_time(out->start_time, &year, &month, &day, &hour, &minute, &second);
  // This is printed before the rate check, so a recording with a wrong rate still shows its start
  // and centre before the fatal error.
  txt_print(TX("Recording of %04i-%02i-%02i %02i:%02i:%02i, %i samples/s, centre %,i Hz\n"), year, month, day,
            hour, minute, second, out->sample_rate, out->device_hz);
  if (check == dsp_header_bad_rate)
    err_fatal(TX("The recording's sample rate %i is not %i samples/s"), out->sample_rate, dsp_iq_rate);
}

int32_t dsp_playback_run(const dsp_playback_io* io) {
  uint8_t chunk[dsp_chunk_bytes];
  // Start is one millisecond before now, so the first elapsed time is at least 1 and the pacing
  // test never runs on a zero budget.
  const uint64_t start = io->now_ms(io->context) - 1;
  uint64_t total = 0;
  for (;;) {
    if (io->stop(io->context)) return 1;
    const int32_t got = io->read(io->context, chunk, dsp_chunk_bytes);
    if (got <= 0) return 0;
    total += static_cast<uint64_t>(got);
    // Waits in 1 ms sleeps until the clock catches up. 48,000 bytes need 10 ms: at 9 ms (43,200)
    // it sleeps, and at 10 ms it goes on.
    while (dsp_playback_ahead(total, io->now_ms(io->context) - start)) {
      if (io->stop(io->context)) return 1;
      io->sleep_ms(io->context, 1);
    }
    // Any short read is skipped, not only the last one; the loop ends only when read returns 0 or
    // less.
    if (got == dsp_chunk_bytes)
      io->process(io->context, chunk);
    else
      io->sleep_ms(io->context, 1);  // a trailing partial chunk is dropped
  }
}

// ---- timing statistics ----

int32_t dsp_timing_feed(dsp_timing_state* st, int64_t interval_us, int32_t mode, bool load_on) {
  int64_t deviation = 64000 - interval_us;
  if (deviation < 0) deviation = -deviation;
  // Each bin is 100 us wide, and everything from 900 us up goes in bin 9; an interval of 64,450 or
  // 63,550 us lands in bin 4.
  int64_t bin = deviation / 100;
  st->bins[bin > 9 ? 9 : bin]++;
  // A change of mode discards the window, including the interval just binned, and the block count
  // starts again.
  if (mode != st->last_mode) {
    st->last_mode = mode;
    std::memset(st->bins, 0, sizeof st->bins);
    st->blocks = 0;
    return dsp_timing_quiet;
  }
  if (++st->blocks < 500) return dsp_timing_quiet;
  // Deviations of 300-599 us too frequent; larger ones are not weighed.
  const int32_t n = 500;
  int32_t result = dsp_timing_quiet;
  // With n = 500, x * 1000 / n is 2x. So the limits are 36 or more deviations of 300-399 us, or 26
  // or more of 400-499 us or of 500-599 us.
  if (st->bins[3] * 1000 / n > 70 || st->bins[4] * 1000 / n > 50 || st->bins[5] * 1000 / n > 50) {
    // Only mode 2 with the load thread still off asks for it; every other case just warns.
    if (mode == 2 && !load_on) {
      txt_print(TX("Irregular device blocks: the processor-load thread is switched on\n"));
      result = dsp_timing_load_on;
    } else {
      txt_print(TX("Warning: irregular device blocks\n"));
      result = dsp_timing_warning;
    }
  }
  std::memset(st->bins, 0, sizeof st->bins);
  st->blocks = 0;
  return result;
}

// ---- transfer test ----

void dsp_transfer_reset(dsp_transfer_state* st) { *st = dsp_transfer_state{1000, false, 0, 0, 0, 0, 0, 0}; }

void dsp_transfer_chunk(dsp_transfer_state* st, const uint8_t* chunk, int32_t bytes) {
  // After a reset skip is 1,000. Calls decrement it and return until it reaches 0, so the first
  // 999 chunks are ignored; after that it stays 0.
  if (st->skip > 0 && --st->skip > 0) return;
  if (!st->started) {
    st->started = true;
    st->expected = chunk[0];
    txt_print(TX("\nTransfer test: the device sends a byte counter\n"));
    txt_print(TX("time     bytes          breaks  rate since last  rate overall\n"));
  }
  st->total_bytes += bytes;
  for (int32_t k = 0; k < bytes; k++) {
    const uint8_t b = chunk[k];
    // Each mismatch is one break. The bytes lost are the forward distance modulo 256, so expecting
    // 250 and receiving 3 counts 9.
    if (b != st->expected) {
      st->breaks++;
      int32_t jump = b - st->expected;
      if (jump < 0) jump += 256;
      st->lost_bytes += jump;
      // Set to -1 so the increment below leaves 0, which marks a chunk that held a break.
      st->chunk_counter = -1;
    }
    st->expected = static_cast<uint8_t>(b + 1);
  }
  st->chunk_counter++;
  if (st->chunk_counter % 128 != 0) return;
  print_clock_prefix();
  txt_print(TX("%,15~i"), st->total_bytes);
  const bool after_break = st->chunk_counter == 0;
  if (st->breaks == 0) {
    txt_print(TX("  no break"));
  } else if (after_break) {
    txt_print(TX(" %7~i"), st->breaks);
    print_rate(rounded_muldiv(1, transfer_rate_scale, st->total_bytes - st->since_bytes));
  } else {
    txt_print(TX("       -"));
  }
  print_rate(rounded_muldiv(st->breaks, transfer_rate_scale, st->total_bytes));
  // Lines with a break end in a newline and stay on screen. The others end in a carriage return
  // and are overwritten by the next line.
  if (after_break && st->breaks != 0) {
    txt_print(TX("\n"));
    st->since_bytes = st->total_bytes;
  } else {
    txt_print(TX("\r"));
  }
}

void dsp_transfer_summary(dsp_transfer_state* st) {
  if (st->total_bytes > 0) {
    print_clock_prefix();
    txt_print(st->lost_bytes == 0 ? TX("Transfer test: no bytes lost") : TX("Transfer test: bytes lost"));
    txt_print(TX(", %,~i lost, %~i per 1,000,000,000\n"), st->lost_bytes,
              rounded_muldiv(st->lost_bytes, 1000000000, st->total_bytes));
  }
  dsp_transfer_reset(st);
}
