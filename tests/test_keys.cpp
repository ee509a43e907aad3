// Keyboard commands of the receiver, driven in-process: keys go into the
// console key queue and one main-loop turn (rx_keyboard) reads them. Most
// cases run in file-input mode, where no device library is touched; the keys
// that need a device run against the simulated device library.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "devices/dev_a.h"
#include "dsp/filters.h"
#include "receiver/rx.h"

namespace {


void drain_keys() {
  while (con_poll_key() >= 0) {
  }
}

// Queues each key with a zero second argument. ASSERT_EQ in a void helper returns only from this
// helper on failure, so the calling test keeps running.
void push(std::initializer_list<int32_t> keys) {
  for (int32_t k : keys) ASSERT_EQ(con_push_key(k, 0), 0);
}

// Each character is queued as its unsigned byte value, so a byte above 127 never becomes a
// negative code, which drain_keys would read as an empty queue.
void push_text(const char* text) {
  for (const char* p = text; *p; p++) ASSERT_EQ(con_push_key(static_cast<uint8_t>(*p), 0), 0);
}

// One main-loop turn over the given keys.
bool turn(std::initializer_list<int32_t> keys) {
  // The tests expect true from a turn that retuned or quit and false from a turn without keys.
  push(keys);
  return rx_keyboard();
}

// Writes a 0 after the given steps because the step list ends at its first zero. The caller must
// not pass more steps than step_list holds. Example: {6250, -12500, 25000} with index 1 gives
// 6250, -12500, 25000, 0 and selects the 12,500 step; the snap test shows the minus sign does not
// change the size.
void set_steps(std::initializer_list<int32_t> steps, int32_t index) {
  int32_t n = 0;
  for (int32_t s : steps) rx.step_list[n++] = s;
  rx.step_list[n] = 0;
  rx.step_index.store(index);
}

// What the program prints during a piece of a test.
struct captured_output {
  // mkstemp replaces the six X's in place, so path then holds the real file name for text() and
  // unlink. 32 bytes fit the template and its terminator.
  char path[32] = "/tmp/rx_keys_outXXXXXX";
  // Declared after path: members are set up in declaration order, so mkstemp gets the filled
  // template.
  int fd;
  fs_handle saved;
  // From here until destruction, everything the program prints goes to the temporary file, not to
  // the console.
  captured_output() : fd(mkstemp(path)), saved(con_std_out) { con_std_out = fs_from_fd(fd); }
  // Output is restored before the descriptor is closed, so nothing is written through a closed
  // descriptor.
  ~captured_output() {
    con_std_out = saved;
    close(fd);
    unlink(path);
  }
  // Reopens the file by name and reads it whole. It can be called while the capture is still
  // active, as the bracket test does.
  std::string text() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// A fresh state record in file-input mode: record 0 is the current device
// record, steps 6,250 / 12,500 (default) / 25,000, listening at 100 MHz.
class keys_file_input : public ::testing::Test {
 protected:
  // Holds the console output that was active before the test. SetUp sends output to fs_discard so
  // keys that print do not fill the test log.
  fs_handle saved_out = fs_null;

  void SetUp() override {
    saved_out = con_std_out;
    con_std_out = fs_discard;
    reset();
  }
  // Can also run inside a test to start a case again from the fixture state. Queued keys are
  // drained first so none of them acts on the new state.
  void reset() {
    drain_keys();
    rx_test_reset();
    rx.file_input = true;
    dev_table[0].frequency.store(0);
    rx.device_index.store(0);
    set_steps({6250, -12500, 25000}, 1);
    rx.freq_hz.store(100000000);
    rx.tuned_hz.store(100000000);
    rx.pause_key_after_ms = 0;
  }
  // Keys are drained before output is restored, so a key left in the queue cannot reach the next
  // test.
  void TearDown() override {
    drain_keys();
    con_std_out = saved_out;
  }
};

// Five Right presses at the 12,500 step add up to 62,500 (100,000,000 + 62,500 = 100,062,500), and
// the move is made with a single retune at the end of the turn.
TEST_F(keys_file_input, HeldRightAppliesTheSummedStepsInOneRetune) {
  int32_t before = rx.retune_count.load();
  EXPECT_TRUE(turn({con_key_right, con_key_right, con_key_right, con_key_right, con_key_right}));
  EXPECT_EQ(rx.tuned_hz.load(), 100062500);
  EXPECT_EQ(rx.freq_hz.load(), 100062500);
  EXPECT_EQ(rx.retune_count.load(), before + 1);
  // The device centre lies offset_hz above the listening frequency.
  EXPECT_EQ(rx.device_hz.load(), 100662500);
  // A retune raises the change level to 7. The snap and entry tests show the same level.
  EXPECT_EQ(rx.change_level.load(), 7);
  EXPECT_EQ(rx.fast_steps.load(), 0);  // the retune took the counted steps
  EXPECT_FALSE(rx.wait_display.load());

  // Mixed keys in the next turn: still one retune, with the sum of the moves.
  EXPECT_TRUE(turn({con_key_ctrl_right, con_key_ctrl_right, con_key_left}));
  // Each Ctrl+Right adds 250 (together 500) and Left takes off a full step of 12,500. All three
  // are summed into one retune.
  EXPECT_EQ(rx.tuned_hz.load(), 100062500 + 500 - 12500);
  EXPECT_EQ(rx.retune_count.load(), before + 2);

  // A turn without keys changes nothing.
  EXPECT_FALSE(turn({}));
  EXPECT_EQ(rx.retune_count.load(), before + 2);
}

// Right moves only below 999,000,000 and Left only above 50,000,000. Each key is checked against
// the running value. Example: 998,990,000 + 25,000 = 999,015,000, so a second Right in the same
// turn stays there. From 50,000,001, one Left gives 49,975,001 and a second Left is stopped.
TEST_F(keys_file_input, ArrowKeysStopAtTheLimits) {
  struct row {
    int32_t start;
    int32_t step_index;
    std::vector<int32_t> keys;
    int32_t expected;
  } rows[] = {
      // The limit is checked before the step, so one step may pass it.
      {998990000, 2, {con_key_right}, 999015000},
      {999015000, 2, {con_key_right}, 999015000},
      {998990000, 2, {con_key_right, con_key_right}, 999015000},
      {998999999, 0, {con_key_right}, 999006249},
      {999000000, 0, {con_key_right}, 999000000},
      {50000000, 2, {con_key_left}, 50000000},
      {50000001, 2, {con_key_left}, 49975001},
      {50000001, 2, {con_key_left, con_key_left}, 49975001},
      {50000100, 1, {con_key_ctrl_left}, 49999850},
      {49999850, 1, {con_key_ctrl_left}, 49999850},
      {998999900, 1, {con_key_ctrl_right}, 999000150},
      {999000150, 1, {con_key_ctrl_right}, 999000150},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.start);
    rx.step_index.store(c.step_index);
    rx.tuned_hz.store(c.start);
    int32_t before = rx.retune_count.load();
    // Keys are queued without push's assertions and the turn is run directly, because the result
    // of the turn is not checked.
    for (int32_t k : c.keys) con_push_key(k, 0);
    rx_keyboard();
    EXPECT_EQ(rx.tuned_hz.load(), c.expected);
    EXPECT_EQ(rx.freq_hz.load(), c.expected);
    // A retune is counted only when the frequency actually moved, so a stopped key costs no
    // retune.
    EXPECT_EQ(rx.retune_count.load(), before + (c.expected != c.start ? 1 : 0));
  }
}

// While a scan runs, arrows and volume keys are dropped. freq_hz keeps the value the scan set, but
// the turn still marks the title.
TEST_F(keys_file_input, TheRunningScanOwnsTheFrequency) {
  rx.scan_running.store(true);
  rx.freq_hz.store(123000000);  // set by the scan, not yet retuned
  int32_t before = rx.retune_count.load();
  int32_t volume = rx.volume.load();
  // Cleared first so the check at the end shows that this turn itself marked the title.
  rx.title_dirty.store(false);
  turn({con_key_right, con_key_left, con_key_ctrl_right, con_key_up, con_key_down});
  EXPECT_EQ(rx.freq_hz.load(), 123000000);
  EXPECT_EQ(rx.tuned_hz.load(), 100000000);
  EXPECT_EQ(rx.retune_count.load(), before);
  EXPECT_EQ(rx.volume.load(), volume);
  EXPECT_TRUE(rx.title_dirty.load());
}

// The turn steps from tuned_hz, not from freq_hz: 100,000,000 + 12,500, even though freq_hz was
// 123,000,000.
TEST_F(keys_file_input, TheFrequencyIsPulledBackToTheListeningFrequencyEachTurn) {
  rx.freq_hz.store(123000000);
  turn({con_key_right});
  EXPECT_EQ(rx.tuned_hz.load(), 100012500);
}

TEST_F(keys_file_input, EntryEditorKeepsTenCharactersAndTunesOnEnter) {
  // The editor itself; the keyboard hands it these keys only with a device.
  for (const char* p = "12345678901"; *p; p++) rx_enter_key(*p);
  EXPECT_STREQ(rx.entry_text, "1234567890");
  rx_enter_key(con_key_backspace);
  EXPECT_STREQ(rx.entry_text, "123456789");

  struct row {
    const char* typed;
    bool tunes;
    int32_t hz;
  } rows[] = {
      {"", false, 0},
      {"144.8", true, 144800000},
      {"144.80000049", true, 144800000},
      {"0.5", true, 500000},       // entered values are not held to the arrow-key limits
      {"1000", true, 1000000000},
      {".", false, 0},
      {"1.2.3", false, 0},
      {"9999999999", false, 0},    // beyond the frequency range: dropped silently
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.typed);
    // Each row starts with an empty entry, 100 MHz, rate60_mode on and change level 0, so the
    // row's own effect is what gets checked. Enter always clears the entry. Only a valid value
    // retunes, clears rate60_mode and raises the level to 7. Entries are in MHz: "1000" gives
    // 1,000,000,000 Hz.
    rx.entry_text[0] = 0;
    rx.tuned_hz.store(100000000);
    rx.rate60_mode.store(true);
    rx_note_change(0);
    int32_t before = rx.retune_count.load();
    for (const char* p = c.typed; *p; p++) rx_enter_key(*p);
    rx_enter_key(con_key_enter);
    EXPECT_STREQ(rx.entry_text, "");
    EXPECT_EQ(rx.retune_count.load(), before + (c.tunes ? 1 : 0));
    EXPECT_EQ(rx.tuned_hz.load(), c.tunes ? c.hz : 100000000);
    EXPECT_EQ(rx.rate60_mode.load(), !c.tunes);
    EXPECT_EQ(rx.change_level.load(), c.tunes ? 7 : 0);
  }
  rx_enter_key(con_key_backspace);  // empty: nothing to remove
  EXPECT_STREQ(rx.entry_text, "");
}

// Without a device, digits are not collected in entry_text, and Enter has nothing to tune to.
TEST_F(keys_file_input, DigitsAreIgnoredInFileInput) {
  int32_t before = rx.retune_count.load();
  push_text("144.8");
  turn({con_key_enter});
  EXPECT_STREQ(rx.entry_text, "");
  EXPECT_EQ(rx.tuned_hz.load(), 100000000);
  EXPECT_EQ(rx.retune_count.load(), before);
}

TEST_F(keys_file_input, DeviceKeysAreIgnoredInFileInput) {
  // Four gains at index 1 are set so that either gain key would visibly move the index if it were
  // handled.
  rx.gain_count = 4;
  rx.gain_index.store(1);
  int32_t before = rx.retune_count.load();
  turn({'I', 'i', 'G', 'g', 'P', 'p', 'P'});
  EXPECT_EQ(rx.offset_mode.load(), 1);
  EXPECT_EQ(rx.gain_index.load(), 1);
  EXPECT_EQ(rx.ppm_tenths.load(), 0);
  EXPECT_EQ(rx.retune_count.load(), before);
}

// Rounds to the nearest multiple of the step's size, with an exact half going up. 100,012,500 is
// halfway between 100,000,000 and 100,025,000, so it goes up; 100,012,499 goes down. With 6,250,
// 100,003,125 is a half and becomes 100,006,250.
TEST_F(keys_file_input, SnapRoundsHalfUpToTheStep) {
  struct row {
    int32_t step;
    int32_t tuned;
    int32_t expected;
  } rows[] = {
      {25000, 100012500, 100025000},
      {25000, 100012499, 100000000},
      {25000, 100025000, 100025000},
      {-6250, 100003125, 100006250},  // the sign of a step is not its size
      {6250, 100003124, 100000000},
      {250, 145000125, 145000250},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.tuned);
    set_steps({c.step}, 0);
    rx.tuned_hz.store(c.tuned);
    // A marker value: freq_hz stays 1 when nothing moved, which shows that snapping writes freq_hz
    // only when it retunes.
    rx.freq_hz.store(1);
    rx_note_change(0);
    int32_t before = rx.retune_count.load();
    rx_snap_to_step();
    EXPECT_EQ(rx.tuned_hz.load(), c.expected);
    bool moved = c.expected != c.tuned;
    EXPECT_EQ(rx.retune_count.load(), before + (moved ? 1 : 0));
    EXPECT_EQ(rx.freq_hz.load(), moved ? c.expected : 1);
    EXPECT_EQ(rx.change_level.load(), moved ? 7 : 0);
    if (moved) {
      // The device centre lies 600,000 above the listening frequency, as in the arrow-key test.
      EXPECT_EQ(rx.device_hz.load(), c.expected + 600000);
    }
  }
}

TEST_F(keys_file_input, BracketsChangeTheStepWithinTheList) {
  // [ at index 0 and ] at the last entry do nothing.
  rx.step_index.store(0);
  int32_t before = rx.retune_count.load();
  turn({'['});
  EXPECT_EQ(rx.step_index.load(), 0);
  rx.step_index.store(2);
  turn({']'});
  EXPECT_EQ(rx.step_index.load(), 2);
  EXPECT_EQ(rx.retune_count.load(), before);

  // A full list of 99 steps: ] stops at the 99th.
  for (int32_t i = 0; i < 99; i++) rx.step_list[i] = 1000 * (i + 1);
  rx.step_list[99] = 0;
  // Index 98 is the last of the 99 entries, and the entry after it is the 0 terminator, so ] has
  // nowhere to go.
  rx.step_index.store(98);
  turn({']'});
  EXPECT_EQ(rx.step_index.load(), 98);

  // A change prints the new step's size and snaps the frequency to it.
  set_steps({6250, -12500, 25000}, 1);
  // [ selects the 6,250 step. 3,200 is past the half of 3,125, so 100,003,200 snaps up to
  // 100,006,250.
  rx.tuned_hz.store(100003200);
  std::string printed;
  {
    captured_output out;
    turn({'['});
    printed = out.text();
  }
  EXPECT_EQ(rx.step_index.load(), 0);
  EXPECT_EQ(rx.tuned_hz.load(), 100006250);
  EXPECT_NE(printed.find("6250"), std::string::npos) << printed;
  // Each step snaps in turn: 100,006,250 to 100,012,500, then to 100,025,000.
  turn({']', ']'});
  EXPECT_EQ(rx.step_index.load(), 2);
  EXPECT_EQ(rx.tuned_hz.load(), 100025000);
  EXPECT_TRUE(rx.title_dirty.load());
}

// Each press changes the volume by 1 within 0 to 500. Even a press stopped at a limit raises the
// change level to 3 and marks the status.
TEST_F(keys_file_input, VolumeStaysWithinItsRange) {
  struct row {
    int32_t start;
    int32_t key;
    int32_t expected;
  } rows[] = {
      {100, con_key_up, 101}, {499, con_key_up, 500}, {500, con_key_up, 500},
      {100, con_key_down, 99}, {1, con_key_down, 0},  {0, con_key_down, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.start);
    rx.volume.store(c.start);
    rx_note_change(0);
    rx.status_dirty.store(false);
    turn({c.key});
    EXPECT_EQ(rx.volume.load(), c.expected);
    EXPECT_EQ(rx.change_level.load(), 3);
    EXPECT_TRUE(rx.status_dirty.load());
  }
}

// Each row is run from the fixture state. 'B' goes up through 0 to 4 and wraps around; 'b' goes
// down and wraps around. 'N' and 'n' both go forward through 0, 1, 2. 'E' cycles 2, 0, 1. 'D'
// switches between 2 and 1.
TEST_F(keys_file_input, SettingKeysStepThroughTheirValues) {
  struct row {
    int32_t key;
    // Reads the live atomic at each check, so one row type fits every setting.
    std::function<int32_t()> value;
    std::vector<int32_t> sequence;  // the start value, then the value after each press
  } rows[] = {
      {' ', [] { return int32_t(rx.mute.load()); }, {0, 1, 0}},
      {'N', [] { return rx.noise_mode.load(); }, {0, 1, 2, 0, 1}},
      {'n', [] { return rx.noise_mode.load(); }, {0, 1, 2, 0}},
      {'Q', [] { return int32_t(rx.squelch_on.load()); }, {0, 1, 0}},
      {'q', [] { return int32_t(rx.squelch_on.load()); }, {0, 1, 0}},
      {'D', [] { return rx.demod_mode.load(); }, {2, 1, 2, 1}},
      {'W', [] { return int32_t(rx.fm_precise.load()); }, {0, 1, 0}},
      {'w', [] { return int32_t(rx.fm_precise.load()); }, {0, 1, 0, 1}},
      {'B', [] { return rx.filter_index.load(); }, {1, 2, 3, 4, 0, 1}},
      {'b', [] { return rx.filter_index.load(); }, {1, 0, 4, 3}},
      {'E', [] { return rx.timing_mode.load(); }, {2, 0, 1, 2}},
      {'U', [] { return int32_t(rx.disp_option_u.load()); }, {0, 1, 0}},
      {'M', [] { return int32_t(rx.disp_option_m.load()); }, {0, 1, 0}},
      {'Z', [] { return int32_t(rx.disp_option_z.load()); }, {1, 0, 1}},
      {'R', [] { return int32_t(rx.recording.load()); }, {0, 1, 0}},
      {'t', [] { return int32_t(rx.device_switch.load()); }, {0, 1, 0}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(static_cast<char>(c.key));
    // Resets for each row so presses from earlier rows do not carry over into the next start
    // value.
    reset();
    EXPECT_EQ(c.value(), c.sequence[0]);
    for (size_t i = 1; i < c.sequence.size(); i++) {
      turn({c.key});
      EXPECT_EQ(c.value(), c.sequence[i]) << "press " << i;
    }
  }
}

// Each of these keys raises both change levels to 3 and marks the status. Mute and unmute are
// checked separately below.
TEST_F(keys_file_input, SettingChangesReachTheNetworkClient) {
  // Keys that change what the client hears raise the change level to 3.
  for (int32_t key : {int32_t('Q'), int32_t('N'), int32_t('B'), int32_t('b'), int32_t('T'), int32_t('W'), con_key_up}) {
    SCOPED_TRACE(key);
    rx_note_change(0);
    rx.status_dirty.store(false);
    turn({key});
    EXPECT_EQ(rx.change_level.load(), 3);
    EXPECT_EQ(rx.change_level_b.load(), 3);
    EXPECT_TRUE(rx.status_dirty.load());
  }
  // Muting is told to the client; unmuting is not a change of level.
  rx_note_change(0);
  turn({' '});
  EXPECT_EQ(rx.change_level.load(), 3);
  rx_note_change(0);
  turn({' '});
  EXPECT_EQ(rx.change_level.load(), 0);
}

TEST_F(keys_file_input, TimingModeOneRunsTheLoadThread) {
  // 'E' starts from mode 2, so the three presses give 0, 1, 2. The load thread runs only in mode
  // 1.
  for (int32_t mode = 0; mode < 3; mode++) {
    turn({'E'});
    EXPECT_EQ(rx.cpu_load_on.load(), rx.timing_mode.load() == 1);
  }
}

TEST_F(keys_file_input, FilterTableSwitchKeepsTheIndex) {
  // Index 3 is selected first so the test can show that 'T' switches between tables 0 and 1
  // without changing the index. filter_current points at dsp_filter_tables[table][index].
  rx_select_filter(3);
  turn({'T'});
  EXPECT_EQ(rx.filter_table.load(), 1);
  EXPECT_EQ(rx.filter_index.load(), 3);
  EXPECT_EQ(rx.filter_current.load(), &dsp_filter_tables[1][3]);
  turn({'T'});
  EXPECT_EQ(rx.filter_table.load(), 0);
  EXPECT_EQ(rx.filter_index.load(), 3);
  EXPECT_EQ(rx.filter_current.load(), &dsp_filter_tables[0][3]);
  // Lower-case t is the device switch, not the table.
  turn({'t'});
  EXPECT_EQ(rx.filter_table.load(), 0);
  // B and b select within the current table.
  turn({'T', 'B'});
  EXPECT_EQ(rx.filter_current.load(), &dsp_filter_tables[1][4]);
}

// 'A' turns tracking on only when a shared-memory key or a TCP port is set. With neither, a press
// can switch tracking off but not back on. Each sequence is the start value, then the value after
// each press.
TEST_F(keys_file_input, FrequencyTrackingNeedsNetworkOutput) {
  struct row {
    int32_t shm_key, tcp_port;
    std::vector<int32_t> sequence;
  } rows[] = {
      {0, 0, {1, 0, 0}},
      {300, 0, {1, 0, 1, 0}},
      {0, 5000, {1, 0, 1}},
  };
  for (const row& c : rows) {
    // At most one of the two values is nonzero, so their sum tells the rows apart.
    SCOPED_TRACE(c.shm_key + c.tcp_port);
    rx.net_shm_key.store(c.shm_key);
    rx.net_tcp_port.store(c.tcp_port);
    rx.afc_on.store(c.sequence[0] != 0);
    for (size_t i = 1; i < c.sequence.size(); i++) {
      turn({'A'});
      EXPECT_EQ(rx.afc_on.load(), c.sequence[i] != 0) << "press " << i;
    }
  }
}

TEST_F(keys_file_input, WhilePausedOnlyEscLAndEWork) {
  rx.paused.store(true);
  int32_t before = rx.retune_count.load();
  // The spaces would toggle mute, so the check that mute is still false also covers Space while
  // paused.
  push_text("Q N D B T M Z U R [ ] t I A 1 ? x");
  turn({con_key_right, con_key_left, con_key_up, con_key_down, con_key_ctrl_left, con_key_enter});
  EXPECT_TRUE(rx.paused.load());
  EXPECT_FALSE(rx.squelch_on.load());
  EXPECT_EQ(rx.noise_mode.load(), 0);
  EXPECT_EQ(rx.demod_mode.load(), 2);
  EXPECT_FALSE(rx.mute.load());
  EXPECT_EQ(rx.filter_index.load(), 1);
  EXPECT_EQ(rx.filter_table.load(), 0);
  EXPECT_EQ(rx.step_index.load(), 1);
  EXPECT_EQ(rx.volume.load(), 100);
  EXPECT_FALSE(rx.device_switch.load());
  EXPECT_FALSE(rx.recording.load());
  EXPECT_TRUE(rx.disp_option_z.load());
  EXPECT_EQ(rx.tuned_hz.load(), 100000000);
  EXPECT_EQ(rx.freq_hz.load(), 100000000);
  EXPECT_EQ(rx.retune_count.load(), before);

  // 'e' still cycles timing while paused: from 2 to 0.
  turn({'e'});
  EXPECT_EQ(rx.timing_mode.load(), 0);
  turn({'l'});
  EXPECT_FALSE(rx.paused.load());
  turn({'L'});
  EXPECT_TRUE(rx.paused.load());
  // Esc leaves the pause, then quits: no worker runs.
  EXPECT_TRUE(turn({con_key_esc}));
  EXPECT_FALSE(rx.paused.load());
  EXPECT_TRUE(rx.quit.load());
}

// While paused, the retune is not counted and device_hz is not written; it stays 0.
TEST_F(keys_file_input, RetuneDoesNothingWhilePaused) {
  rx.paused.store(true);
  int32_t before = rx.retune_count.load();
  rx_retune(145000000);
  EXPECT_EQ(rx.retune_count.load(), before);
  EXPECT_EQ(rx.device_hz.load(), 0);
}

// Reading stops at Esc. The Right read before it is never applied, and 'Q' stays in the queue as
// the next key to poll.
TEST_F(keys_file_input, EscQuitsAtOnceAndLeavesTheRestQueued) {
  int32_t before = rx.retune_count.load();
  EXPECT_TRUE(turn({con_key_right, con_key_esc, 'Q'}));
  EXPECT_TRUE(rx.quit.load());
  EXPECT_FALSE(rx.squelch_on.load());
  EXPECT_EQ(rx.retune_count.load(), before);  // the turn was not finished
  EXPECT_EQ(con_poll_key(), 'Q');
}

TEST_F(keys_file_input, HelpKeysPrintTheHelp) {
  // Both keys print the help. The check only looks for the text "Esc" in what was printed.
  for (int32_t key : {int32_t('?'), int32_t('/')}) {
    captured_output out;
    turn({key});
    EXPECT_NE(out.text().find("Esc"), std::string::npos) << static_cast<char>(key);
  }
}

// Keys that need a device, against the simulated device library: device 0
// with four gains, opened and current, listening at 100 MHz.
class keys_device : public keys_file_input {
 protected:
  // The simulated library writes its calls to this file. The name includes the process id so
  // separate test processes do not share a log.
  std::string log_path;

  // The scene (one device, gains 0, 90, 140, 200), the pacing and the log path are set in the
  // environment before the library is loaded and the device opened. Any earlier log is removed
  // first.
  void SetUp() override {
    keys_file_input::SetUp();
    setenv("SIMA_SCENE_TEXT", "device gains=0,90,140,200\n", 1);
    setenv("SIMA_PACING", "realtime", 1);
    unsetenv("SIMA_SCENE");
    log_path = "/tmp/rx_keys_log_" + std::to_string(getpid()) + ".txt";
    std::remove(log_path.c_str());
    setenv("SIMA_LOG", log_path.c_str(), 1);
    ASSERT_EQ(dev_load(RX_TEST_BIN_DIR "/bin/libsima.so"), dev_load_ok);
    ASSERT_EQ(dev_open(0), 0);
    rx.device_index.store(0);
    // Leaving file-input mode is what lets the device keys and digit entry act.
    rx.file_input = false;
    rx.device_index.store(0);
    // Copies the device's gain list into the receiver. Gain index 0 and a retune to 100 MHz then
    // give each test a known starting gain and device frequency.
    rx.gain_count = dev_gain_count(0);
    for (int32_t i = 0; i < rx.gain_count; i++) rx.gain_table[i] = dev_gain_list(0)[i];
    rx_set_gain_index(0);
    rx_retune(100000000);
  }
  // Stops and closes the device, then unloads until nothing is loaded, so the next SetUp's
  // dev_load starts from an empty table.
  void TearDown() override {
    dev_stop_reading(0);
    dev_close(0);
    while (dev_loaded_count() > 0) dev_unload();
    dev_clear_table();
    std::remove(log_path.c_str());
    keys_file_input::TearDown();
  }
  // Returns the whole call log; the tests search it for lines like "set_tuner_gain 90".
  std::string calls() const {
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Digits collect in entry_text over the turn without tuning; Enter tunes. The device goes to
// 144,800,000 + 600,000 = 145,400,000.
TEST_F(keys_device, TypedFrequencyTunesOnEnter) {
  push_text("144.8");
  turn({});
  EXPECT_STREQ(rx.entry_text, "144.8");
  EXPECT_EQ(rx.tuned_hz.load(), 100000000);
  turn({con_key_enter});
  EXPECT_EQ(rx.tuned_hz.load(), 144800000);
  EXPECT_EQ(rx.freq_hz.load(), 144800000);
  EXPECT_EQ(dev_table[0].frequency.load(), 145400000);

  // Backspace edits, Enter with nothing typed does nothing.
  push_text("430.12");
  // Backspace removes the '2' and '5' is added, so "430.15" tunes to 430,150,000 Hz.
  turn({con_key_backspace, '5', con_key_enter});
  EXPECT_EQ(rx.tuned_hz.load(), 430150000);
  int32_t before = rx.retune_count.load();
  turn({con_key_enter});
  EXPECT_EQ(rx.retune_count.load(), before);
  EXPECT_EQ(rx.tuned_hz.load(), 430150000);
}

// The rows run one after another, each from the previous index: 'g' at 0 stays at 0; two 'G' give
// 2; further presses stop at 3; "g G g" goes 3, 2, 3, 2; four 'g' stop at 0.
TEST_F(keys_device, GainKeysStepOneIndexAtATimeWithinTheList) {
  ASSERT_EQ(rx.gain_count, 4);
  struct row {
    std::vector<int32_t> keys;
    int32_t expected;
  } rows[] = {
      {{'g'}, 0},
      {{'G', 'G'}, 2},
      {{'G', 'G', 'G', 'G', 'G'}, 3},
      {{'G'}, 3},
      {{'g', 'G', 'g'}, 2},
      {{'g', 'g', 'g', 'g'}, 0},
  };
  for (const row& c : rows) {
    for (int32_t k : c.keys) con_push_key(k, 0);
    rx_keyboard();
    EXPECT_EQ(rx.gain_index.load(), c.expected);
    EXPECT_EQ(dev_table[0].gain_index, c.expected);
    EXPECT_EQ(dev_table[0].gain_value, rx.gain_table[c.expected]);
  }
  // Every gain between 0 and the top was applied on the way: one index at a time.
  std::string log = calls();
  // The index went from 0 to 3 one step at a time, so the log must hold a set call for each gain
  // in between.
  for (int32_t g : {90, 140, 200}) EXPECT_NE(log.find("set_tuner_gain " + std::to_string(g)), std::string::npos);
}

TEST_F(keys_device, CorrectionKeysRepeatFreelyAndApplyAtTheEndOfTheTurn) {
  // Plus three, minus one gives 2, and the device gets that value. Five 'p' then give 2 - 5 = -3.
  turn({'P', 'P', 'P', 'p'});
  EXPECT_EQ(rx.ppm_tenths.load(), 2);
  EXPECT_EQ(dev_table[0].correction.load(), 2);
  turn({'p', 'p', 'p', 'p', 'p'});
  EXPECT_EQ(rx.ppm_tenths.load(), -3);
  EXPECT_EQ(dev_table[0].correction.load(), -3);
  // The keys do not hold the value to the range of the option.
  rx.ppm_tenths.store(9999);
  turn({'P'});
  EXPECT_EQ(rx.ppm_tenths.load(), 10000);
}

TEST_F(keys_device, SideKeyRetunesAtOnce) {
  int32_t before = rx.retune_count.load();
  push({'I'});
  // Begin, handle and end are called by hand so the test can look inside the turn. 'I' sets offset
  // -1 and retunes at once: 100,000,000 - 600,000 = 99,400,000. The end of the turn does not
  // retune again.
  rx_key_turn_begin();
  rx_handle_key(con_poll_key());
  // Retuned inside the turn, before its end.
  EXPECT_EQ(rx.offset_mode.load(), -1);
  EXPECT_EQ(rx.retune_count.load(), before + 1);
  EXPECT_EQ(dev_table[0].frequency.load(), 99400000);
  rx_key_turn_end();
  EXPECT_EQ(rx.retune_count.load(), before + 1);
  turn({'i'});
  EXPECT_EQ(rx.offset_mode.load(), 1);
  EXPECT_EQ(dev_table[0].frequency.load(), 100600000);
}

TEST_F(keys_device, TransferTestSwitchesTheDeviceCounterAndEscEndsIt) {
  // With a device, 'L' pauses and turns on the device's test mode. Esc turns test mode off, ends
  // the pause and quits.
  turn({'L'});
  EXPECT_TRUE(rx.paused.load());
  EXPECT_NE(calls().find("set_test_mode 1"), std::string::npos) << calls();
  // Keys that would retune are dropped while the test runs.
  int32_t before = rx.retune_count.load();
  turn({con_key_right, 'I'});
  EXPECT_EQ(rx.retune_count.load(), before);
  EXPECT_TRUE(turn({con_key_esc}));
  EXPECT_FALSE(rx.paused.load());
  EXPECT_TRUE(rx.quit.load());
  EXPECT_NE(calls().find("set_test_mode 0"), std::string::npos) << calls();
}

TEST_F(keys_device, ArrowKeysRetuneTheDeviceOnce) {
  // Four Right presses at 12,500 make one 50,000 move. The device goes straight to 100,650,000;
  // the single-step centre 100,612,500 never shows up in the log.
  turn({con_key_right, con_key_right, con_key_right, con_key_right});
  EXPECT_EQ(rx.tuned_hz.load(), 100050000);
  EXPECT_EQ(dev_table[0].frequency.load(), 100650000);
  std::string log = calls();
  EXPECT_EQ(log.find("set_center_freq 100612500"), std::string::npos) << log;
  EXPECT_NE(log.find("set_center_freq 100650000"), std::string::npos) << log;
}

}  // namespace
