// Command-line options and the settings file of the receiver, in-process.
// Accepted values are checked on the state record; refusals end the process,
// so they run in a forked child whose exit code and output are checked.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "dsp/filters.h"
#include "receiver/rx.h"

namespace {

namespace fsys = std::filesystem;

// A fresh state record with the start-up defaults, as start-up has it before
// the settings file and the options.
void fresh_state() {
  rx_test_reset();
}

// Runs a piece that is expected to end the process through the fatal path;
// everything it prints lands in the child's captured standard error.
child_result run_fatal(const std::function<void()>& body) {
  return run_child([&] {
    con_std_out = fs_from_fd(2);
    con_std_err = fs_from_fd(2);
    body();
  });
}

class options : public ::testing::Test {
 protected:
  fs_handle saved_out = fs_null;
  void SetUp() override {
    saved_out = con_std_out;
    con_std_out = fs_discard;
    fresh_state();
  }
  void TearDown() override { con_std_out = saved_out; }
};

TEST_F(options, AcceptedValuesReachTheirFields) {
  struct row {
    const char* args;
    std::function<int64_t()> field;
    int64_t expected;
  } rows[] = {
      {"-i0", [] { return rx.device_index.load(); }, -1},
      {"-i1", [] { return rx.device_index.load(); }, 0},
      {"-i255", [] { return rx.device_index.load(); }, 254},
      {"-o1", [] { return rx.sound_device.load(); }, 0},
      {"-o255", [] { return rx.sound_device.load(); }, 254},
      {"-o255", [] { return rx.net_shm_key.load(); }, 0},
      {"-o256", [] { return rx.net_shm_key.load(); }, 256},
      {"-o65535", [] { return rx.net_shm_key.load(); }, 65535},
      {"-oT256", [] { return rx.net_tcp_port.load(); }, 256},
      {"-oT65535", [] { return rx.net_tcp_port.load(); }, 65535},
      {"-oT256", [] { return rx.net_shm_key.load(); }, 0},
      {"-P-999.9", [] { return rx.ppm_tenths.load(); }, -9999},
      {"-P999.9", [] { return rx.ppm_tenths.load(); }, 9999},
      {"-P0", [] { return rx.ppm_tenths.load(); }, 0},
      {"-g49.6", [] { return rx.gain_request.load(); }, 496},
      {"-g-1.5", [] { return rx.gain_request.load(); }, -15},
      {"-f144.8", [] { return rx.freq_hz.load(); }, 144800000},
      {"-f0", [] { return rx.freq_hz.load(); }, 0},
      {"-f0.000001", [] { return rx.freq_hz.load(); }, 1},
      {"-f2147.483647", [] { return rx.freq_hz.load(); }, 2147483647},
      {"-b-12.5", [] { return rx.filter_index.load(); }, 3},
      {"-b-12.5", [] { return rx.filter_table.load(); }, 0},
      {"-b-12.5", [] { return rx.bw_forced.load(); }, 12500},
      {"-b12.5", [] { return rx.filter_index.load(); }, 3},
      {"-b12.5", [] { return rx.bw_forced.load(); }, 0},
      {"-b4", [] { return rx.filter_index.load(); }, 0},
      {"-b100", [] { return rx.filter_index.load(); }, 4},
      {"-t1", [] { return rx.filter_table.load(); }, 1},
      {"-t1", [] { return rx.filter_index.load(); }, 1},
      {"-b-12.5 -t1", [] { return rx.filter_index.load(); }, 3},
      {"-e0", [] { return rx.timing_mode.load(); }, 0},
      {"-e1", [] { return rx.cpu_load_on.load(); }, 1},
      {"-e2", [] { return rx.cpu_load_on.load(); }, 0},
      {"-T1", [] { return rx.device_switch.load(); }, 1},
      {"-n2", [] { return rx.noise_mode.load(); }, 2},
      {"-v0", [] { return rx.volume.load(); }, 0},
      {"-v500", [] { return rx.volume.load(); }, 500},
      {"-wsl10,20", [] { return rx.disp_place_a; }, 10},
      {"-wsl10,20", [] { return rx.disp_place_b; }, 20},
      {"-wsl-5x-7", [] { return rx.disp_place_a * 1000 + rx.disp_place_b; }, -5007},
      {"-a0", [] { return rx.afc_on.load(); }, 0},
      {"-q1", [] { return rx.squelch_on.load(); }, 1},
      {"-d1", [] { return rx.fm_precise.load(); }, 1},
      {"-d1 -d0", [] { return rx.fm_precise.load(); }, 0},
      {"-u1", [] { return rx.disp_option_u.load(); }, 1},
      {"-z0", [] { return rx.disp_option_z.load(); }, 0},
      {"-y999", [] { return rx.scan_list_number; }, 999},
      {"-_3", [] { return rx.console_option; }, 3},
      {"-s1", [] { return rx.opt_scan; }, 1},
      {"-s0 -rc", [] { return rx.opt_rc * 10 + rx.opt_scan; }, 10},
      {"-rv", [] { return rx.opt_rv; }, 1},
      {"-rf", [] { return rx.batch_mode; }, 1},
      // Giving the same worker twice is still one worker.
      {"-rc -rc", [] { return rx.opt_rc; }, 1},
      // A scan switched on and off again leaves room for another worker.
      {"-s1 -s0 -rv", [] { return rx.opt_rv * 10 + rx.opt_scan; }, 10},
      // Later options override earlier ones.
      {"-f100 -f101.5", [] { return rx.freq_hz.load(); }, 101500000},
      {"-v50 -v60", [] { return rx.volume.load(); }, 60},
      {"-o300 -o2", [] { return rx.net_shm_key.load() * 1000 + rx.sound_device.load(); }, 1},
      {"-oT300 -o400", [] { return rx.net_tcp_port.load() * 100000 + rx.net_shm_key.load(); }, 400},
      {"-o400 -oT300", [] { return rx.net_tcp_port.load() * 100000 + rx.net_shm_key.load(); }, 30000000},
      {"-i\"SER\" -i2", [] { return rx.device_index.load() * 10 + (rx.device_serial[0] != 0); }, 10},
      // Blanks around the words are not part of them.
      {"   -v7    -n1  ", [] { return rx.volume.load() * 10 + rx.noise_mode.load(); }, 71},
      // Nothing given: the defaults stand.
      {"", [] { return rx.freq_hz.load(); }, 99900000},
      {"", [] { return rx.device_index.load(); }, -1},
      {"", [] { return rx.volume.load(); }, 100},
      {"", [] { return rx.gain_request.load(); }, 999},
      {"", [] { return rx.fm_precise.load(); }, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.args);
    fresh_state();
    rx_parse_options(c.args);
    EXPECT_EQ(c.field(), c.expected);
  }
}

TEST_F(options, QuotedSerialSelectsByText) {
  struct row {
    const char* args;
    const char* serial;
  } rows[] = {
      {"-i\"SER\"", "SER"},
      {"-i\"00000002\"", "00000002"},
      {"-i\"ab", "ab"},            // no closing quote: the rest of the word
      {"-i3 -i\"x1\"", "x1"},
      // Forms a shell passes unchanged, and a serial with a blank as the
      // command line carries an argument that holds one.
      {"-i=00000001", "00000001"},
      {"-iS:AB12", "AB12"},
      {"-is:ab12", "ab12"},
      {"\"-i=AB C\"", "AB C"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.args);
    fresh_state();
    rx_parse_options(c.args);
    EXPECT_STREQ(rx.device_serial, c.serial);
  }
}

TEST_F(options, EachAcceptedOptionIsConfirmed) {
  for (const char* word : {"-i3", "-o5", "-o300", "-oT300", "-P1.5", "-g20", "-f144.8", "-t1", "-n1",
                           "-v50", "-wsl1,2", "-a1", "-q1", "-u1", "-z1", "-s1", "-y5", "-T1", "-rc",
                           "-rv", "-rf", "-e1", "-b-12.5", "-i\"SERX\"", "-d1", "-d0"}) {
    SCOPED_TRACE(word);
    fresh_state();
    child_result r = run_child([&] {
      con_std_out = fs_from_fd(2);
      rx_parse_options(word);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.err.empty()) << "nothing printed for " << word;
  }
}

TEST_F(options, RefusedWordsEndTheProgramNamingTheWord) {
  struct row {
    const char* args;
    const char* named;  // the word the message must name
  } rows[] = {
      {"-o65536", "-o65536"},
      {"-oT65536", "-oT65536"},
      {"-oT", "-oT"},
      {"-P-1000.0", "-P-1000.0"},
      {"-P1.2.3", "-P1.2.3"},
      {"-f2147.483648", "-f2147.483648"},
      {"-f99999999999", "-f99999999999"},
      {"-b", "-b"},
      {"-b12.5kHz", "-b12.5kHz"},
      {"-wsl10", "-wsl10"},
      {"-wsl10,", "-wsl10,"},
      {"-wsl", "-wsl"},
      {"-w10,20", "-w10,20"},
      {"-i\"\"", "-i\"\""},
      {"-i-1", "-i-1"},
      // A serial whose quotes the shell removed is never read as a number.
      {"-i00000001", "-i=00000001"},
      {"-i01", "-i=01"},
      {"-i1000", "-i=1000"},
      {"-iABC", "-i=ABC"},
      {"-i=", "-i="},
      {"-v", "-v"},
      {"-v5x", "-v5x"},
      {"-", "-"},
      {"-h1", "-h1"},
      {"-rcx", "-rcx"},
      {"-T2", "-T2"},
      {"-s2", "-s2"},
      {"-u-1", "-u-1"},
      {"-d2", "-d2"},
      {"-d", "-d"},
      {"-D1", "-D1"},
      {"-v50 bad", "bad"},
      // A quote inside a word does not group: the serial's second half is a word of its own.
      {"-i\"AB C\"", "C\""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.args);
    child_result r = run_fatal([&] {
      fresh_state();
      rx_parse_options(c.args);
    });
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
}

TEST_F(options, MoreThanOneWorkerIsRefused) {
  for (const char* args : {"-rc -rv", "-rv -s1", "-s1 -rc", "-rc -rv -s1"}) {
    SCOPED_TRACE(args);
    child_result r = run_fatal([&] {
      fresh_state();
      rx_parse_options(args);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("-rc"), std::string::npos) << r.err;
  }
}

TEST_F(options, OverlongWordsAreRefusedWithoutDamage) {
  // The longest serial the state record keeps is taken whole.
  std::string longest = std::string(1023, 'S');
  rx_parse_options(("-i\"" + longest + "\"").c_str());
  EXPECT_EQ(std::string(rx.device_serial), longest);

  // One character more, and an unknown option whose word is longer than any
  // message: both are refused cleanly.
  std::string long_serial = "-i\"" + std::string(1024, 'S') + "\"";
  std::string long_word = "-x" + std::string(6000, 'a');
  for (const std::string& args : {long_serial, long_word}) {
    child_result r = run_fatal([&] {
      fresh_state();
      rx_parse_options(args.c_str());
    });
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.code, 1) << r.err.substr(0, 300);
    EXPECT_NE(r.err.find(args.substr(0, 40)), std::string::npos) << r.err.substr(0, 300);
  }
}

// ---- settings file ----

const char* const good_lines[11] = {
    "2.4 ; MHz",
    "1024",
    "32",
    "25",
    "6250 -12500 25000 ; steps",
    "data",
    "st1.csv",
    "st2.csv",
    "K",
    "50.00",
    "51.5000-0.1200",
};

// A working directory of its own holding the settings file.
class settings : public ::testing::Test {
 protected:
  fs_handle saved_out = fs_null;
  std::string dir;
  std::string old_dir;

  void SetUp() override {
    saved_out = con_std_out;
    con_std_out = fs_discard;
    fresh_state();
    old_dir = fsys::current_path().string();
    dir = (fsys::temp_directory_path() / ("rx_settings_" + std::to_string(getpid()))).string();
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    fsys::current_path(dir);
  }
  void TearDown() override {
    fsys::current_path(old_dir);
    fsys::remove_all(dir);
    con_std_out = saved_out;
  }
  // The good file with one line replaced (line 1 = first), or cut after
  // line `keep` lines.
  void write(int line = 0, const std::string& text = "", const char* eol = "\n", int keep = 11) {
    std::ofstream out(dir + "/recv_a.ini", std::ios::binary);
    for (int n = 1; n <= keep; n++) out << (n == line ? text : std::string(good_lines[n - 1])) << eol;
  }
  std::vector<int32_t> steps() const {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < 100 && rx.step_list[i] != 0; i++) v.push_back(rx.step_list[i]);
    return v;
  }
};

TEST_F(settings, ByteOrderMarkAndEmptyDataDirectory) {
  // An editor's byte-order mark in front of the first line is no part of it;
  // an empty data directory line means the working directory.
  fresh_state();
  write(1, "\xEF\xBB\xBF" "2.4 ; sample rate");
  rx_read_settings();
  EXPECT_EQ(rx.sample_rate.load(), 2400000);
  fresh_state();
  write(6, " ; no directory");
  rx_read_settings();
  EXPECT_STREQ(rx.data_dir, "");
  EXPECT_STREQ(rx.station_file_1, "st1.csv");
}

TEST_F(settings, GoodFileSetsEveryValue) {
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
    fresh_state();
    write(0, "", eol);
    rx_read_settings();
    EXPECT_EQ(rx.sample_rate.load(), 2400000);
    EXPECT_EQ(rx.offset_hz.load(), 600000);
    EXPECT_EQ(rx.disp_width, 1024);
    EXPECT_EQ(rx.fft_size, 32768);
    EXPECT_EQ(rx.disp_fps, 25);
    EXPECT_EQ(steps(), (std::vector<int32_t>{6250, -12500, 25000}));
    EXPECT_EQ(rx.step_index.load(), 1);
    EXPECT_STREQ(rx.data_dir, "data");
    EXPECT_STREQ(rx.station_file_1, "st1.csv");
    EXPECT_STREQ(rx.station_file_2, "st2.csv");
    EXPECT_TRUE(rx.unit_km);
    EXPECT_FALSE(rx.station_field_shown);
    EXPECT_EQ(rx.station_radius, 5000);
    EXPECT_EQ(rx.rx_lat, 515000);
    EXPECT_EQ(rx.rx_lon, -1200);
  }
}

TEST_F(settings, StepLine) {
  struct row {
    const char* line;
    std::vector<int32_t> steps;
    int32_t index;
  } rows[] = {
      {"6250 -12500 25000", {6250, -12500, 25000}, 1},
      {"6250 12500 25000", {6250, 12500, 25000}, 0},      // no negative step: the first is the default
      {"-1000 -2000 3000", {-1000, -2000, 3000}, 1},      // the last negative one wins
      {"-5000 8000", {-5000, 8000}, 0},
      {"abc 5000 1k -10000 2.5 ; 7", {5000, -10000}, 1},  // words that do not parse are skipped
      {"100\t200   300", {100, 200, 300}, 0},
      {"", {-6250}, 0},                                   // nothing given: 6,250 Hz
      {"x y ; 100", {-6250}, 0},
      {"99999999999 500", {500}, 0},
      {"500 -700 0 900", {500, -700}, 1},                 // a 0 ends the list
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.line);
    fresh_state();
    write(5, c.line);
    rx_read_settings();
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(rx.step_index.load(), c.index);
  }
}

TEST_F(settings, StepListHoldsAtMost99Steps) {
  std::string line;
  for (int i = 1; i <= 120; i++) line += std::to_string(i * 100) + " ";
  write(5, line);
  rx_read_settings();
  std::vector<int32_t> s = steps();
  ASSERT_EQ(s.size(), 99u);
  EXPECT_EQ(s[98], 9900);
  EXPECT_EQ(rx.step_list[99], 0);
}

TEST_F(settings, TextLinesAreCutAtTheSemicolonAndTrimmed) {
  struct row {
    int line;
    const char* text;
    std::function<std::string()> field;
    const char* expected;
  } rows[] = {
      {6, "  my data ; where the files go", [] { return std::string(rx.data_dir); }, "my data"},
      {7, "\tst one.csv;", [] { return std::string(rx.station_file_1); }, "st one.csv"},
      {8, "; nothing", [] { return std::string(rx.station_file_2); }, ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.text);
    fresh_state();
    write(c.line, c.text);
    rx_read_settings();
    EXPECT_EQ(c.field(), c.expected);
  }
}

TEST_F(settings, UnitLetters) {
  struct row {
    const char* line;
    bool km;
    bool field;
    int32_t form;
  } rows[] = {
      {"K", true, false, 0},
      {"M", false, false, 0},
      {"", false, false, 0},
      {"KB M", true, true, 'M'},
      {"bk", true, true, 'K'},
      {"MB", false, true, 0},
      {"BKM", true, true, 'K'},
      {"K ; B", true, false, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.line);
    fresh_state();
    write(9, c.line);
    rx_read_settings();
    EXPECT_EQ(rx.unit_km, c.km);
    EXPECT_EQ(rx.station_field_shown, c.field);
    EXPECT_EQ(rx.station_field_form, c.form);
  }
}

TEST_F(settings, PositionLine) {
  struct row {
    const char* line;
    int32_t lat, lon;
  } rows[] = {
      {"51.5000-0.1200", 515000, -1200},
      {"-33.8688+151.2093", -338688, 1512093},
      {"51.5 -0.12", 515000, -1200},
      {"89.9999-179.9999", 899999, -1799999},
      {"-89.9999+179.9999 ; home", -899999, 1799999},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.line);
    fresh_state();
    write(11, c.line);
    rx_read_settings();
    EXPECT_EQ(rx.rx_lat, c.lat);
    EXPECT_EQ(rx.rx_lon, c.lon);
  }
}

TEST_F(settings, OtherNumberLines) {
  struct row {
    int line;
    const char* text;
    std::function<int32_t()> field;
    int32_t expected;
  } rows[] = {
      {1, "2.40", [] { return rx.sample_rate.load(); }, 2400000},
      {3, "16", [] { return rx.fft_size; }, 16384},
      {3, "64 ; points / 1024", [] { return rx.fft_size; }, 65536},
      {10, "12.5", [] { return rx.station_radius; }, 1250},
      {10, "0", [] { return rx.station_radius; }, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.text);
    fresh_state();
    write(c.line, c.text);
    rx_read_settings();
    EXPECT_EQ(c.field(), c.expected);
  }
}

TEST_F(settings, BadFilesEndTheProgramNamingTheLine) {
  struct row {
    int line;
    std::string text;
    int keep;
    const char* named;
  } rows[] = {
      {3, "17", 11, "transform size"},
      {11, "51.5000", 11, "position"},
      {11, "51.5000-0.1200 x", 11, "position"},
      {11, "-33.8688151.2093", 11, "position"},  // a positive longitude needs its sign
      {0, "", 10, "position"},                   // the last line missing
      {0, "", 5, "station radius"},              // empty lines 6..9 are allowed
      // A name that does not fit is refused, not cut.
      {6, std::string(260, 'd'), 11, "data directory (at most 259"},
      {7, std::string(300, 's'), 11, "station file (at most 259"},
      // A line longer than a line may be must not spill into the next one.
      {6, "data ; " + std::string(1100, 'c'), 11, "line 6 (the data directory)"},
      {5, std::string(1030, '5'), 11, "line 5"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.text.substr(0, 40));
    write(c.line, c.text, "\n", c.keep);
    child_result r = run_fatal([&] {
      fresh_state();
      rx_read_settings();
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("recv_a.ini"), std::string::npos) << r.err;
  }
}

TEST_F(settings, LongestAllowedLineIsRead) {
  // 1,024 characters: the steps, then a comment filling the line.
  std::string line = "500 -1000 ;";
  line += std::string(1024 - line.size(), 'c');
  ASSERT_EQ(line.size(), 1024u);
  write(5, line);
  rx_read_settings();
  EXPECT_EQ(steps(), (std::vector<int32_t>{500, -1000}));
  EXPECT_STREQ(rx.data_dir, "data");
}

}  // namespace
