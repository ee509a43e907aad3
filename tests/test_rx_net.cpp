// The receiver's network server in this process: the payloads field by field,
// the handshake and its budget, the symbol mapping, tune commands and status
// requests (with the short and out-of-range ones that must be ignored), and
// the server thread itself on the loopback address: greeting, the skip rules
// of audio and symbols, the station and batch messages, clients that come
// and go while another thread sends, a stop request while the port is taken,
// and thousands of random inputs.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "receiver/rx_net.h"
#include "receiver/rx_workers.h"
#include "runtime/net_consts.h"
#include "tests/rx_net_client.h"

namespace {

// Passes a message built by the test straight to the receiver's handler, the same entry point the
// server uses for a client's frame; the size is narrowed to int32_t to match that call.
void handle(const bytes& m) { rx_net_handle_message(m.data(), static_cast<int32_t>(m.size())); }

// A receiver playing a recording: rx_retune programs no device.
void reset_receiver() {
  rx_test_reset();
  rx.file_input = true;
  // The network layer's buffers are cleared along with the receiver state, so no part-filled audio
  // or symbol message from an earlier test carries into the next one.
  rx_net_reset_buffers();
}

// ------------------------------------------------------------ payloads ----

TEST(RxNetPayload, StatusFieldsSitWhereTheClientReadsThem) {
  reset_receiver();
  // Each value set here is expected at its own offset below, for example restarting as the int32 1
  // at offset 4 and unit_km as 1 at offset 8.
  rx.restarting.store(true);
  rx.unit_km = true;
  rx.sample_rate.store(2400000);
  rx.device_hz.store(145100000);
  rx.tuned_hz.store(144500000);
  rx.offset_estimate.store(-350);
  rx.rx_lat = 515000;
  rx.rx_lon = -1200;
  rx.ppm_tenths.store(-15);
  rx.gain_count = 3;
  rx.gain_table[0] = 0;
  rx.gain_table[1] = 290;
  rx.gain_table[2] = 496;
  // Index 1 picks the table entry 290, which the status is expected to carry as a 16-bit value at
  // offset 38.
  rx_set_gain_index(1);
  rx.volume.store(250);
  rx.mute.store(true);
  rx.noise_mode.store(2);
  rx.scan_running.store(true);
  rx.change_level.store(5);
  // The buffer is 8 bytes longer than the status and filled with 0xEE, so m[56] still holding 0xEE
  // shows the 56-byte message stopped at its end.
  bytes m(rx_status_bytes + 8, 0xEE);
  ASSERT_EQ(rx_net_build_status(m.data()), 56);
  // Header: type 258 in the first two bytes, then 7, which the batch message carries as well.
  EXPECT_EQ(u16(m, 0), 258u);
  EXPECT_EQ(u16(m, 2), 7u);
  EXPECT_EQ(s32(m, 4), 1);
  EXPECT_EQ(s32(m, 8), 1);
  EXPECT_EQ(s32(m, 12), 2400000);
  EXPECT_EQ(s32(m, 16), 145100000);
  EXPECT_EQ(s32(m, 20), 144500000);
  EXPECT_EQ(s32(m, 24), -350);
  EXPECT_EQ(s32(m, 28), 515000);
  EXPECT_EQ(s32(m, 32), -1200);
  EXPECT_EQ(s16(m, 36), -15);
  EXPECT_EQ(s16(m, 38), 290);
  EXPECT_EQ(s16(m, 40), 0);
  EXPECT_EQ(s16(m, 42), 0);
  EXPECT_EQ(s16(m, 44), 0);
  EXPECT_EQ(s16(m, 46), 250);
  EXPECT_EQ(s16(m, 48), 1);
  // Noise mode 2, scan running as 1 and change level 5 each take one byte; bytes 53 to 55 are
  // expected to be zero.
  EXPECT_EQ(m[50], 2);
  EXPECT_EQ(m[51], 1);
  EXPECT_EQ(m[52], 5);
  EXPECT_EQ(m[53] | m[54] | m[55], 0);
  EXPECT_EQ(m[56], 0xEE) << "written past the message";
  // The level is taken: the next status reports nothing new.
  EXPECT_EQ(rx.change_level.load(), 0);
  // With no gain table, index 0 must report gain 0; byte 52 is 0 because the previous build took
  // the level.
  rx.gain_count = 0;
  rx_set_gain_index(0);
  rx_net_build_status(m.data());
  EXPECT_EQ(s16(m, 38), 0) << "no gain table, no gain";
  EXPECT_EQ(m[52], 0);
}

// Frequencies are in units of 10 Hz, so 14490000 becomes 144900000 Hz at offset 12 of the station
// message.
rx_station_record sample_station() {
  rx_station_record s{};
  s.freq_a = 14550000;  // 145.5 MHz in units of 10 Hz
  s.freq_b = 14490000;
  s.lat = 520123;
  s.lon = -12345;
  s.distance = 4321;
  s.bearing = 87;
  std::strcpy(s.name, "Hill repeater");
  std::strcpy(s.text, "FM voice, 12.5 kHz");
  std::strcpy(s.short_a, "GB3XX");
  std::strcpy(s.short_b, "IO91");
  return s;
}

// Each row sets the unit and display flags and gives the bearing and distance the message must
// carry for the sample's bearing 87 and distance 4321.
TEST(RxNetPayload, StationCarriesTheRecordAndTheBearingInItsMessageForm) {
  struct row {
    bool km;
    bool shown;
    int32_t form;  // 'K', 'M' or 0
    int32_t bearing;
    int32_t distance;
  } rows[] = {
      {true, false, 0, 0, 4321},      // not shown
      {true, true, 0, 88, 4321},      // shown: bearing + 1
      {true, true, 'K', -88, 4321},   // shown first with kilometres: -1 - bearing
      {true, true, 'M', 88, 4321},    // 'M' only counts with miles
      {false, true, 'M', -88, -4321}, // miles: distance negated
      {false, true, 'K', 88, -4321},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.km) + " " + std::to_string(r.shown) + " " + std::to_string(r.form));
    reset_receiver();
    rx.unit_km = r.km;
    rx.station_field_shown = r.shown;
    rx.station_field_form = r.form;
    rx.change_level_b.store(4);
    const rx_station_record s = sample_station();
    // The tuned frequency is also in 10 Hz units: 14550125 is expected back as 145501250 at offset
    // 4.
    rx_net_queue_station(&s, 14550125);
    EXPECT_TRUE(rx.station_changed.load());
    bytes m(rx_station_bytes, 0xEE);
    // A station message is 148 bytes of type 263: six int32 fields, the change level byte at 32,
    // then four text fields of 32, 48, 16 and 19 bytes from offset 33.
    ASSERT_EQ(rx_net_build_station(m.data()), 148);
    EXPECT_EQ(u16(m, 0), 263u);
    EXPECT_EQ(s32(m, 4), 145501250);
    EXPECT_EQ(s32(m, 8), 145500000);
    EXPECT_EQ(s32(m, 12), 144900000);
    EXPECT_EQ(s32(m, 16), 520123);
    EXPECT_EQ(s32(m, 20), -12345);
    EXPECT_EQ(s32(m, 24), r.bearing);
    EXPECT_EQ(s32(m, 28), r.distance);
    // The pending level 4 travels in byte 32 and is taken, so change_level_b reads 0 afterwards.
    EXPECT_EQ(m[32], 4);
    EXPECT_EQ(rx.change_level_b.load(), 0);
    EXPECT_EQ(text_at(m, 33, 32), "Hill repeater");
    EXPECT_EQ(text_at(m, 65, 48), "FM voice, 12.5 kHz");
    EXPECT_EQ(text_at(m, 113, 16), "GB3XX");
    EXPECT_EQ(text_at(m, 129, 19), "IO91");
    EXPECT_EQ(m[147], 0);
  }
}

TEST(RxNetPayload, StationTextsStopInsideTheirFields) {
  reset_receiver();
  rx_station_record s{};
  // Texts from a list file that filled their fields to the last byte.
  std::memset(s.name, 'N', sizeof s.name);
  std::memset(s.text, 'T', sizeof s.text);
  std::memset(s.short_a, 'A', sizeof s.short_a);
  std::memset(s.short_b, 'B', sizeof s.short_b);
  // Only the texts are checked here, so the frequency is 0.
  rx_net_queue_station(&s, 0);
  bytes m(rx_station_bytes);
  rx_net_build_station(m.data());
  // Each text that filled its record field is cut one byte short of the message field and ended
  // with a zero: 32 bytes of name give 31 'N' and a terminator.
  EXPECT_EQ(text_at(m, 33, 32), std::string(31, 'N'));
  EXPECT_EQ(text_at(m, 65, 48), std::string(47, 'T'));
  EXPECT_EQ(text_at(m, 113, 16), std::string(15, 'A'));
  EXPECT_EQ(text_at(m, 129, 19), std::string(16, 'B'));  // the record's 16 bytes, then zeros
  EXPECT_EQ(m[33 + 31], 0);
  EXPECT_EQ(m[65 + 47], 0);
  EXPECT_EQ(m[113 + 15], 0);
}

TEST(RxNetPayload, BatchResultLayout) {
  rx_batch_result r{};
  std::memcpy(r.description, "ABCDEFGHIJKLMNOPQ", 17);  // one character too many, no terminator
  const int32_t values[6] = {12, 34, 5, 145512345, 6, 0};
  std::memcpy(r.values, values, sizeof values);
  r.marks[0] = 71;
  r.marks[1] = 0;
  r.marks[2] = 83;
  bytes m(rx_batch_bytes, 0xEE);
  // A batch message is 52 bytes of type 259: a 17-byte description at 4, six int32 values from 24
  // to 47 and three mark bytes from 48.
  ASSERT_EQ(rx_net_build_batch(&r, m.data()), 52);
  EXPECT_EQ(u16(m, 0), 259u);
  EXPECT_EQ(u16(m, 2), 7u);
  // The 17 unterminated characters come out as 16 characters with a zero at offset 20.
  EXPECT_EQ(text_at(m, 4, 17), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(m[20], 0);
  for (int i = 0; i < 6; i++) EXPECT_EQ(s32(m, 24 + 4 * i), values[i]) << i;
  EXPECT_EQ(m[48], 71);
  EXPECT_EQ(m[49], 0);
  EXPECT_EQ(m[50], 83);
}

// ----------------------------------------------------------- handshake ----

TEST(RxNetHandshake, ReplyValuesAreTakenOnlyWhereTheyAreSound) {
  // Each row gives the factor, scale and detector switch a client sends and the values the
  // receiver must keep.
  struct row {
    uint32_t factor, scale, detector_switch;
    int32_t want_factor, want_scale, want_off;
  } rows[] = {
      {1, 8192, 0, 1, 8192, 0},
      {0, 8192, 0, 0, 8192, 0},
      {2, 4096, 0, 0, 4096, 0},            // only 1 lets the tracking move
      {0xFFFFFFFFu, 4096, 0, 0, 4096, 0},  // -1 would turn the shift over at every step
      {1, 0, 0, 1, 1, 0},                  // a scale of 0 would divide by nothing
      {1, static_cast<uint32_t>(-5), 0, 1, 1, 0},
      {1, 1, 7, 1, 1, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.factor) + " " + std::to_string(r.scale));
    reset_receiver();
    rx.challenge_c1.store(123456);
    rx.challenge_c2.store(123456 ^ net_rx_challenge_xor);
    // The reply hides each value by XOR with its challenge: for c1 = 123456 and factor 1 the
    // client sends 123457, and XOR with 123456 gives 1 back.
    handle(message(262, {123456 ^ r.factor, (123456 ^ net_rx_challenge_xor) ^ r.scale, r.detector_switch}));
    EXPECT_EQ(rx.offset_factor.load(), r.want_factor);
    EXPECT_EQ(rx_net_symbol_scale(), r.want_scale);
    EXPECT_EQ(rx.detector_off.load(), r.want_off != 0);
    // Every row, accepted values or not, is expected to reset the budget to 9600.
    EXPECT_EQ(rx.handshake_budget.load(), 9600);
    // The symbol mapping divides by the scale in force, whatever came.
    EXPECT_GE(rx_net_symbol(-32768, rx_net_symbol_scale()), 0);
  }
}

TEST(RxNetHandshake, ShortRepliesAreIgnored) {
  reset_receiver();
  rx.challenge_c1.store(5);
  rx.challenge_c2.store(5 ^ net_rx_challenge_xor);
  // Lengths 4, 8, 12 and 15 all stop short of the three 32-bit fields after the header, so none
  // may change the defaults: factor 0, scale 1, detector on.
  for (size_t length : {4u, 8u, 12u, 15u})
    handle(message(262, {5 ^ 1u, (5 ^ net_rx_challenge_xor) ^ 8192u, 1}, length));
  EXPECT_EQ(rx.offset_factor.load(), 0);
  EXPECT_EQ(rx_net_symbol_scale(), 1);
  EXPECT_FALSE(rx.detector_off.load());
  handle(message(262, {5 ^ 1u, (5 ^ net_rx_challenge_xor) ^ 8192u, 1}));
  EXPECT_EQ(rx.offset_factor.load(), 1);
  EXPECT_EQ(rx_net_symbol_scale(), 8192);
}

TEST(RxNetHandshake, BudgetLapsesThenStopsAtMinusOneUntilTheNextReply) {
  reset_receiver();
  rx.challenge_c1.store(77);
  rx.challenge_c2.store(77 ^ net_rx_challenge_xor);
  const bytes reply = message(262, {77 ^ 1u, (77 ^ net_rx_challenge_xor) ^ 8192u, 0});
  handle(reply);
  // 9,600 symbols use the budget up exactly; it still holds.
  std::vector<int16_t> values(64, 0);
  // 150 calls of 64 symbols spend 9600, exactly the budget, which leaves it at 0 with the reply's
  // values still in force.
  for (int i = 0; i < 150; i++) rx_net_send_symbols(values.data(), 64);
  EXPECT_EQ(rx.handshake_budget.load(), 0);
  EXPECT_EQ(rx.offset_factor.load(), 1);
  EXPECT_EQ(rx_net_symbol_scale(), 8192);
  // One more symbol and the reply's values lapse.
  rx_net_send_symbols(values.data(), 1);
  EXPECT_EQ(rx.offset_factor.load(), 0);
  EXPECT_EQ(rx_net_symbol_scale(), 1);
  // However long no reply comes, the budget goes no lower than -1.
  std::vector<int16_t> audio(4800, 100);
  // These 20 calls would spend 9600 between them, yet the budget is expected to stay at -1.
  for (int i = 0; i < 20; i++) rx_net_send_audio(audio.data(), 4800);
  EXPECT_EQ(rx.handshake_budget.load(), -1);
  handle(reply);
  EXPECT_EQ(rx.offset_factor.load(), 1);
  // Audio spends a tenth of its samples.
  rx_net_send_audio(audio.data(), 4800);
  // 4800 audio samples spend 480, so the budget falls from 9600 to 9120.
  EXPECT_EQ(rx.handshake_budget.load(), 9600 - 480);
}

// With scale 8192 the boundaries lie at -8192, 0 and 8192; the rows with scale 0 and -4 show that
// a scale that is not positive still yields a symbol instead of a division by zero.
TEST(RxNetSymbols, ValuesBecomeTwoBitSymbols) {
  struct row {
    int32_t value, scale, symbol;
  } rows[] = {
      {-16384, 1, 0}, {-16382, 1, 2}, {-16381, 1, 3}, {0, 1, 3},        {-32768, 1, 0},
      {-32768, 8192, 0}, {-8193, 8192, 0}, {-8192, 8192, 1}, {0, 8192, 2}, {8191, 8192, 2},
      {8192, 8192, 3}, {32767, 8192, 3},  {0, 0, 3},       {0, -4, 3},
  };
  for (const row& r : rows) EXPECT_EQ(rx_net_symbol(r.value, r.scale), r.symbol) << r.value << " / " << r.scale;
}

// -------------------------------------------------------------- tuning ----

TEST(RxNetCommands, TuneCommandsSetFrequencyModeAndFilter) {
  // Each row starts from a frequency, mode and forced bandwidth, sends a tune command of
  // frequency, bandwidth and code, and names the frequency, mode, filter index and 60-rate flag
  // expected, and whether a retune happened or the command was dropped.
  struct row {
    const char* what;
    int32_t start_hz, start_mode, forced;
    int32_t hz, bw, code;
    size_t length;  // 0: 16
    int32_t want_hz, want_mode, want_index;
    bool want_rate60, retuned, ignored;
  } rows[] = {
      {"new frequency, FM", 100000000, 2, 0, 100500000, 7600, 0, 0, 100500000, 2, 1, false, true, false},
      {"nearest filter", 100000000, 2, 0, 100500000, 11000, 0, 0, 100500000, 2, 3, false, true, false},
      {"code 1 takes filter 3", 100000000, 2, 0, 100500000, 4000, 1, 0, 100500000, 2, 3, true, true, false},
      {"forced bandwidth wins over code 1", 100000000, 2, 22000, 100500000, 4000, 1, 0, 100500000, 2, 4, true, true,
       false},
      {"forced bandwidth wins over the field", 100000000, 2, 4000, 100500000, 22000, 0, 0, 100500000, 2, 0, false,
       true, false},
      {"same frequency and mode: filter only", 100000000, 2, 0, 100000000, 4000, 0, 0, 100000000, 2, 0, false, false,
       false},
      {"same frequency, AM", 100000000, 2, 0, 100000000, 9500, -1, 0, 100000000, 1, 2, false, true, false},
      {"other codes are FM", 100000000, 1, 0, 100000000, 7600, 5, 0, 100000000, 2, 1, false, true, false},
      {"0 tunes nothing", 100000000, 2, 0, 0, 7600, 0, 0, 0, 2, 1, false, true, false},
      {"highest centre that fits", 100000000, 2, 0, INT32_MAX - 600000, 7600, 0, 0, INT32_MAX - 600000, 2, 1,
       false, true, false},
      {"centre would not fit", 100000000, 2, 0, INT32_MAX - 599999, 7600, 0, 0, 100000000, 2, 4, false, false, true},
      {"negative frequency", 100000000, 2, 0, -100500000, 7600, 0, 0, 100000000, 2, 4, false, false, true},
      {"short command", 100000000, 2, 0, 100500000, 7600, -1, 15, 100000000, 2, 4, false, false, true},
      {"header only", 100000000, 2, 0, 100500000, 7600, -1, 4, 100000000, 2, 4, false, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reset_receiver();
    rx.freq_hz.store(r.start_hz);
    rx.tuned_hz.store(r.start_hz);
    rx.demod_mode.store(r.start_mode);
    rx.bw_forced.store(r.forced);
    // Every row starts on filter 4 with a device tuned for the start frequency, which is why the
    // dropped rows expect index 4 and the device at start plus 600000.
    rx_select_filter(4);
    rx_retune(r.start_hz);
    rx.change_level.store(0);
    rx.lookup_hold.store(0);
    rx.title_dirty.store(false);
    const int32_t retunes = rx.retune_count.load();
    // All three fields go out as 32-bit words; a length of 0 keeps the full 16-byte command, while
    // 15 or 4 cut it short.
    handle(message(264, {static_cast<uint32_t>(r.hz), static_cast<uint32_t>(r.bw), static_cast<uint32_t>(r.code)},
                   r.length));
    EXPECT_EQ(rx.freq_hz.load(), r.want_hz);
    EXPECT_EQ(rx.tuned_hz.load(), r.want_hz);
    EXPECT_EQ(rx.demod_mode.load(), r.want_mode);
    EXPECT_EQ(rx.filter_index.load(), r.want_index);
    EXPECT_EQ(rx.rate60_mode.load(), r.want_rate60);
    // Every command that is not dropped marks the title, the filter-only one included.
    EXPECT_EQ(rx.title_dirty.load(), !r.ignored);
    if (r.retuned) {
      EXPECT_EQ(rx.change_level.load(), rx_change_remote_tune);
      EXPECT_EQ(rx.lookup_hold.load(), 1) << "2, then counted down by the retune";
      // The device is tuned 600000 above the listening frequency: 100500000 gives 101100000. A
      // frequency of 0 leaves the device at 0 and adds no retune, and INT32_MAX - 599999 is
      // dropped because its centre would not fit in int32.
      EXPECT_EQ(rx.device_hz.load(), r.want_hz == 0 ? 0 : r.want_hz + 600000);
      EXPECT_EQ(rx.retune_count.load(), retunes + (r.want_hz != 0 ? 1 : 0));
    } else {
      EXPECT_EQ(rx.change_level.load(), 0);
      EXPECT_EQ(rx.retune_count.load(), retunes);
      EXPECT_EQ(rx.device_hz.load(), r.start_hz + 600000);
    }
  }
}

TEST(RxNetCommands, TuneCommandStopsARunningWorkerAndShortOnesDoNot) {
  reset_receiver();
  char tmpl[] = "/tmp/rx_net_workers_XXXXXX";
  // The request worker runs in a directory of its own, made here and removed at the end.
  const std::string dir = mkdtemp(tmpl);
  text_copy(rx.data_dir, dir.c_str());
  rx.freq_hz.store(100000000);
  rx.tuned_hz.store(100000000);
  rx_rv_start();
  ASSERT_TRUE(eventually([] { return rx_rv_running(); }));
  bytes status(rx_status_bytes);
  rx_net_build_status(status.data());
  // While the request worker runs the status names it in byte 51 with 3; after the full tune
  // command it drops to 0.
  EXPECT_EQ(status[51], 3) << "the request worker is named in the status";
  // The 15-byte command is one byte short, so it is dropped and the worker keeps running; the full
  // command that follows stops it.
  handle(message(264, {145500000, 12500, 0}, 15));
  EXPECT_TRUE(rx_rv_running());
  handle(message(264, {145500000, 12500, 0}));
  EXPECT_FALSE(rx_rv_running());
  EXPECT_EQ(rx.tuned_hz.load(), 145500000);
  rx_net_build_status(status.data());
  EXPECT_EQ(status[51], 0);
  // Stops any worker still running before the temporary directory is removed.
  rx_workers_stop_all();
  rmdir(dir.c_str());
}

TEST(RxNetCommands, StatusRequestRaisesTheLevelToAtLeastTwo) {
  struct row {
    int32_t before, after;
  } rows[] = {{0, 2}, {1, 2}, {2, 2}, {5, 5}, {7, 7}};
  for (const row& r : rows) {
    reset_receiver();
    rx.change_level.store(r.before);
    rx.change_level_b.store(0);
    handle(message(265, {}));
    EXPECT_EQ(rx.change_level.load(), r.after) << r.before;
    EXPECT_EQ(rx.change_level_b.load(), 0) << "the station's copy is not asked for";
    EXPECT_TRUE(rx.status_dirty.load());
  }
}

// Both counters are armed at 1 by a retune; the server test below relies on this when it expects
// the first audio message after a retune to be dropped.
TEST(RxNetCommands, RetuneArmsBothSkipCounters) {
  reset_receiver();
  rx.audio_skip.store(0);
  rx.symbol_skip.store(0);
  rx_retune(100000000);
  EXPECT_EQ(rx.audio_skip.load(), 1);
  EXPECT_EQ(rx.symbol_skip.load(), 1);
}

// ------------------------------------------------------ server thread ----

struct RxNetServer : ::testing::Test {
  int32_t port = 0;
  // Each test gets a free port and a started server; TearDown stops it and checks that it has
  // stopped.
  void SetUp() override {
    reset_receiver();
    port = free_port();
    rx.net_tcp_port.store(port);
    ASSERT_EQ(rx_net_start(), 0);
  }
  void TearDown() override {
    rx_net_stop();
    EXPECT_FALSE(rx_net_running());
    reset_receiver();
  }
  // Connects and takes the greeting: the challenge, then the status.
  void greet(test_client& t, bytes* status = nullptr) {
    // The greeting is a 16-byte challenge of type 262 whose second word is the first XOR
    // net_rx_challenge_xor, then a 56-byte status of type 258.
    const bytes challenge = t.connect_greeted(port);
    ASSERT_EQ(challenge.size(), 16u);
    EXPECT_EQ(u16(challenge, 0), 262u);
    EXPECT_LE(u32(challenge, 4), 1048576u);
    EXPECT_EQ(u32(challenge, 8), u32(challenge, 4) ^ net_rx_challenge_xor);
    const bytes s = t.next();
    ASSERT_EQ(s.size(), 56u);
    EXPECT_EQ(u16(s, 0), 258u);
    if (status) *status = s;
    // Waits until the server counts the client as ready, so nothing the test sends after greet is
    // lost to a client still being set up.
    ASSERT_TRUE(eventually([] { return rx_net_client_ready(); }));
  }
};

std::vector<int16_t> ramp(int32_t n, int32_t from) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  // Steps of 37 make every sample in a message distinct, so an order check finds any shift; 512
  // samples from -9000 end at 9907, within int16.
  for (int32_t i = 0; i < n; i++) v[static_cast<size_t>(i)] = static_cast<int16_t>(from + 37 * i);
  return v;
}

TEST_F(RxNetServer, GreetsEachClientWithAChallengeAndAFullStatus) {
  rx.tuned_hz.store(144800000);
  // Two clients in turn, each expected to receive a status with level rx_change_setting and the
  // tuned frequency at offset 20.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    test_client t;
    bytes s;
    greet(t, &s);
    // Nothing was pending: a new client hears of everything.
    EXPECT_EQ(s[52], rx_change_setting);
    EXPECT_EQ(s32(s, 20), 144800000);
  }
}

TEST_F(RxNetServer, FirstAudioAfterARetuneAndFirstSymbolsAfterAudioAreDropped) {
  test_client t;
  greet(t);
  rx_retune(100000000);
  // Chunks of 64 samples: the eighth makes 512, a message.
  const std::vector<int16_t> a = ramp(512, -9000), b = ramp(512, 1000), c = ramp(512, 3000);
  // The retune armed the audio skip, so this first full message of 512 samples from a is dropped
  // and only b's samples arrive.
  for (int k = 0; k < 8; k++) rx_net_send_audio(a.data() + 64 * k, 64);  // dropped
  for (int k = 0; k < 8; k++) rx_net_send_audio(b.data() + 64 * k, 64);
  bytes m = t.next_of(260);
  ASSERT_EQ(m.size(), 4u + 1024u);
  for (int i = 0; i < 512; i++) ASSERT_EQ(s16(m, 4 + 2 * i), b[static_cast<size_t>(i)]) << i;
  // Symbols after audio: the first packed message is dropped.
  std::vector<int16_t> sym(64);
  for (int i = 0; i < 64; i++) sym[static_cast<size_t>(i)] = static_cast<int16_t>((i % 4) * 8192 - 16384);
  // The handshake reply sets scale 8192, so the values -16384, -8192, 0 and 8192 become symbols 0,
  // 1, 2 and 3.
  handle(message(262, {rx.challenge_c1.load() ^ 1u, rx.challenge_c2.load() ^ 8192u, 0}));
  // 256 symbols make two messages of 32 bytes at four symbols a byte; the first after audio is
  // dropped and the second is read.
  for (int k = 0; k < 4; k++) rx_net_send_symbols(sym.data(), 64);
  m = t.next_of(261);
  ASSERT_EQ(m.size(), 4u + 32u);
  for (size_t i = 4; i < m.size(); i++) EXPECT_EQ(m[i], 0x1B) << i;  // 0 1 2 3, first in the high bits
  // And audio after symbols: the first message is dropped again.
  for (int k = 0; k < 8; k++) rx_net_send_audio(a.data() + 64 * k, 64);
  for (int k = 0; k < 8; k++) rx_net_send_audio(c.data() + 64 * k, 64);
  m = t.next_of(260);
  ASSERT_EQ(m.size(), 4u + 1024u);
  EXPECT_EQ(s16(m, 4), c[0]);
}

TEST_F(RxNetServer, StationAndBatchResultsReachTheClient) {
  test_client t;
  greet(t);
  const rx_station_record s = sample_station();
  // The station is queued first; sending the status with status_dirty set is expected to deliver
  // it as a type 263 message.
  rx_net_queue_station(&s, 14550000);
  rx.status_dirty.store(true);
  rx_net_send_status();
  bytes m = t.next_of(263);
  ASSERT_EQ(m.size(), 148u);
  EXPECT_EQ(text_at(m, 33, 32), "Hill repeater");
  rx_batch_result r{};
  std::strcpy(r.description, "PMR446");
  r.values[3] = 446006250;
  EXPECT_EQ(rx_net_send_batch_result(&r), 0);
  m = t.next_of(259);
  ASSERT_EQ(m.size(), 52u);
  EXPECT_EQ(text_at(m, 4, 17), "PMR446");
  // values[3] sits at 24 + 3 * 4 = 36 in the batch message.
  EXPECT_EQ(s32(m, 36), 446006250);
}

TEST_F(RxNetServer, StatusRequestIsAnsweredAtOnce) {
  test_client t;
  greet(t);
  t.send(message(265, {}));
  const bytes s = t.next_of(258);
  ASSERT_EQ(s.size(), 56u);
  // A status request is answered with a status whose level is rx_change_request.
  EXPECT_EQ(s[52], rx_change_request);
}

TEST_F(RxNetServer, ClientsComeAndGoWhileAnotherThreadSends) {
  std::atomic<bool> done{false};
  // The sender sends audio on every pass, symbols on every seventh and a status, station and batch
  // on every fiftieth, until the clients below are done.
  std::thread sender([&] {
    const std::vector<int16_t> a = ramp(64, 5);
    std::vector<int16_t> sym(64, 100);
    rx_batch_result r{};
    const rx_station_record s = sample_station();
    for (int i = 0; !done.load(); i++) {
      rx_net_send_audio(a.data(), 64);
      if (i % 7 == 0) rx_net_send_symbols(sym.data(), 64);
      if (i % 50 == 0) {
        rx.status_dirty.store(true);
        rx_net_queue_station(&s, 1);
        rx_net_send_status();
        rx_net_send_batch_result(&r);
      }
    }
  });
  // Twenty-five clients connect and leave with no word, half of them after a 3 ms pause; the
  // closing full greeting shows the server still serves.
  for (int round = 0; round < 25; round++) {
    test_client t;
    EXPECT_FALSE(t.connect_greeted(port).empty());
    // Leave without a word, sometimes while audio is on its way.
    if (round % 2) thr_sleep_ms(3);
  }
  done.store(true);
  sender.join();
  test_client last;
  greet(last);
}

TEST(RxNetServerStop, StopEndsListeningOnATakenPort) {
  reset_receiver();
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the system pick a free loopback port, which getsockname then reads back;
  // holding it makes the server's listening fail.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  rx.net_tcp_port.store(ntohs(a.sin_port));
  ASSERT_EQ(rx_net_start(), 0);
  thr_sleep_ms(100);  // the first attempt has failed and the server waits to try again
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    // The stop runs on its own thread so that a stop that never returned is reported as a failure
    // after 10 seconds instead of hanging the test.
    rx_net_stop();
    stopped.store(true);
  });
  EXPECT_TRUE(eventually([&] { return stopped.load(); }, 10000));
  stopper.join();
  close(s);
  reset_receiver();
}

// Random inputs: bytes, whole frames of random (often meaningful) payloads,
// frames cut short, length words that announce more than the server takes,
// and departures in the middle of a frame.
TEST_F(RxNetServer, RandomInputsNeverStopTheServer) {
  // A fixed seed makes each run send the same inputs, so any failure can be repeated.
  random_inputs gen(20240611);
  int inputs = 0;
  for (int round = 0; round < 80; round++) {
    SCOPED_TRACE(round);
    test_client t;
    ASSERT_FALSE(t.connect_greeted(port).empty());
    // Each round sends 20 to 59 random inputs as one stream, and the generator adds them to the
    // count in inputs.
    bytes stream = gen.stream(20 + static_cast<int>(gen.rng() % 40), inputs);
    // Sent raw, so that the pieces arrive as they are.
    ASSERT_EQ(net_send_raw(t.c, stream.data(), static_cast<int32_t>(stream.size())), 0);
    // A tune command of this round's own marks the end: once the server has
    // tuned to it, it has been through everything before.
    const int32_t mark = 70000000 + round;
    const bytes mark_frame = gen.frame(message(264, {static_cast<uint32_t>(mark), 12500, 0}));
    EXPECT_TRUE(eventually([&] {
      if (rx.tuned_hz.load() == mark) return true;
      // The mark frame is sent again every 5 ms until the server has tuned to it, for a random
      // stream can leave a frame half read that the first copy only completes.
      net_send_raw(t.c, mark_frame.data(), static_cast<int32_t>(mark_frame.size()));
      thr_sleep_ms(5);
      return false;
    }, 5000));
    // Some clients leave in the middle of a frame.
    if (gen.rng() % 2) {
      const bytes tail = gen.frame(message(264, {88000000, 12500, 0}));
      ASSERT_EQ(net_send_raw(t.c, tail.data(), static_cast<int32_t>(tail.size() / 2)), 0);
    }
  }
  // Over 80 rounds at least 2000 inputs must have been sent.
  EXPECT_GE(inputs, 2000);
  test_client last;
  greet(last);
  const std::vector<int16_t> a = ramp(512, 1);
  // The test's last tune armed the audio skip, so the first 512-sample message is dropped and the
  // second must still reach the new client.
  rx_net_send_audio(a.data(), 512);
  rx_net_send_audio(a.data(), 512);
  EXPECT_FALSE(last.next_of(260).empty());
}

}  // namespace
