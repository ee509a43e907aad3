// Station list: line parsing and the search box, loading of small list
// files, the order far to near, lookups with their console lines, the
// station file (every line read back by a reader that follows the station
// map viewer's rules), the hand-over to the network server, the watch
// thread's lookup hold and the column map behind the display's labels.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receiver/rx_display.h"
#include "receiver/rx_net.h"
#include "receiver/rx_stations.h"
#include "runtime/station_file.h"

namespace {

namespace fsys = std::filesystem;



std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// ---- a reader of the station file following the station map viewer's rules ----
// Words separated by blanks; a word in double quotes may hold blanks (the
// quotes are removed); at least 6 words; numbers with at most 5 (coordinates,
// frequency) or 2 (distance) fraction digits.
struct viewer_line {
  double lat, lon, distance, mhz;
  std::string name, text, short_a, short_b;
  int words;
};

bool viewer_number(const std::string& w, int decimals, double* v) {
  const std::regex form("^-?[0-9]+(\\.[0-9]{1," + std::to_string(decimals) + "})?$");
  if (!std::regex_match(w, form)) return false;
  *v = std::stod(w);
  return true;
}

bool viewer_parse(const std::string& line, viewer_line* out) {
  if (line.size() > 1023) return false;
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      if (close == std::string::npos) return false;
      w = line.substr(i + 1, close - i - 1);
      i = close + 1;
      if (i < line.size() && line[i] != ' ') return false;
    } else {
      while (i < line.size() && line[i] != ' ') w += line[i++];
    }
    words.push_back(w);
  }
  if (words.size() < 6 || words.size() > 8) return false;
  out->words = static_cast<int>(words.size());
  if (!viewer_number(words[0], 5, &out->lat) || !viewer_number(words[1], 5, &out->lon) ||
      !viewer_number(words[2], 2, &out->distance) || !viewer_number(words[3], 5, &out->mhz))
    return false;
  out->name = words[4];
  out->text = words[5];
  out->short_a = words.size() > 6 ? words[6] : "";
  out->short_b = words.size() > 7 ? words[7] : "";
  return true;
}

std::vector<viewer_line> station_file_lines(const fsys::path& p) {
  std::vector<viewer_line> out;
  for (const std::string& l : lines_of(rx_test_slurp(p))) {
    viewer_line v{};
    EXPECT_TRUE(viewer_parse(l, &v)) << "the station map viewer cannot read: " << l;
    out.push_back(v);
  }
  return out;
}

// Home 52.5 N 13.4 E, radius 100 km.
constexpr int32_t home_lat = 525000, home_lon = 134000;

struct stations : ::testing::Test {
  fsys::path dir, old_cwd;
  fs_handle saved_out = fs_null;
  fs_handle console = fs_null;
  void SetUp() override {
    char tmpl[] = "/tmp/rx_stations_XXXXXX";
    dir = mkdtemp(tmpl);
    old_cwd = fsys::current_path();
    fsys::current_path(dir);
    rx_test_reset();
    rx.file_input = true;  // retunes without a device
    rx.unit_km = true;
    rx.station_radius = 10000;
    rx.rx_lat = home_lat;
    rx.rx_lon = home_lon;
    saved_out = con_std_out;
    ASSERT_EQ(fs_create((dir / "console.txt").c_str(), 0, &console), 0);
    con_std_out = console;
  }
  void TearDown() override {
    st_stop();
    st_release();
    con_std_out = saved_out;
    fs_close(console);
    fsys::current_path(old_cwd);
    fsys::remove_all(dir);
  }
  void list(const std::string& name, const std::string& text, int slot = 1) {
    std::ofstream(dir / name, std::ios::binary) << text;
    text_copy(slot == 1 ? rx.station_file_1 : rx.station_file_2, (dir / name).c_str());
  }
  std::string console_text() { return rx_test_slurp(dir / "console.txt"); }
  std::vector<viewer_line> written() { return station_file_lines(dir / "stations.txt"); }
};

st_box home_box(int32_t lat = home_lat, int32_t lon = home_lon, int32_t radius = 10000) {
  st_box b;
  st_search_box(lat, lon, radius, false, &b);
  return b;
}

int32_t parse(const std::string& text, const st_box& box, rx_station_record* r) {
  char line[st_line_room];
  text_copy(line, text.c_str());
  *r = rx_station_record{};
  return st_parse_line(line, &box, r);
}

}  // namespace

TEST_F(stations, LinesAreKeptSkippedOrDropped) {
  const st_box box = home_box();
  struct row {
    const char* line;
    int32_t result;
    int32_t freq_a, freq_b;
    const char* name;
    const char* tag;
  };
  const row rows[] = {
      // 52.6 N 13.5 E: about 13 km away.
      {"145.5,145.1,\"Alpha\",\"Repeater\",52.6,13.5,x,y,\"SA\",\"SB\"", st_line_kept, 14550000, 14510000, "Alpha", ""},
      // No position enters whatever the radius.
      {"145.5,0,\"Nowhere\",\"\",0,0", st_line_kept, 14550000, 0, "Nowhere", ""},
      // An empty second frequency is none.
      {"430.1,,\"Beta\",\"t\",52.52,13.41", st_line_kept, 43010000, 0, "Beta", ""},
      // Outside the box: skipped. In the box beyond the radius: dropped.
      {"145.5,0,\"Far\",\"\",55.0,13.4", st_line_skipped, 0, 0, "", ""},
      {"145.5,0,\"Corner\",\"\",53.3,14.6", st_line_dropped, 0, 0, "", ""},
      // The tag: the fourth character from the end is a semicolon.
      {"145.5,0,\"Tagged\",\"\",52.6,13.5,\"a\",\"b\";xQ7", st_line_kept, 14550000, 0, "Tagged", "Q7"},
      {"145.5,0,\"Semi\",\"\",52.6,13.5,\"a\",\"b\";Q7", st_line_kept, 14550000, 0, "Semi", ""},
      // Missing fields, short lines, no numbers: dropped.
      {"145.5,0,\"Half\"", st_line_dropped, 0, 0, "", ""},
      {"145.5,0,\"NoPos\",\"t\"", st_line_dropped, 0, 0, "", ""},
      {"x,y,\"Bad\",\"t\",52.6,13.5", st_line_dropped, 0, 0, "", ""},
      {";ab", st_line_dropped, 0, 0, "", ""},
      {"", st_line_dropped, 0, 0, "", ""},
      {"\"", st_line_dropped, 0, 0, "", ""},
      {"1,2,\"a\",\"b\",\"", st_line_dropped, 0, 0, "", ""},
  };
  for (const row& c : rows) {
    rx_station_record r;
    ASSERT_EQ(parse(c.line, box, &r), c.result) << c.line;
    if (c.result != st_line_kept) continue;
    EXPECT_EQ(r.freq_a, c.freq_a) << c.line;
    EXPECT_EQ(r.freq_b, c.freq_b) << c.line;
    EXPECT_STREQ(r.name, c.name) << c.line;
    EXPECT_STREQ(r.tag, c.tag) << c.line;
  }
  rx_station_record r;
  ASSERT_EQ(parse(rows[0].line, box, &r), st_line_kept);
  EXPECT_STREQ(r.text, "Repeater");
  EXPECT_STREQ(r.short_a, "SA");
  EXPECT_STREQ(r.short_b, "SB");
  EXPECT_EQ(r.lat, 526000);
  EXPECT_EQ(r.lon, 135000);
  int32_t bearing, distance;
  st_bearing_distance(home_lat, home_lon, 526000, 135000, &bearing, &distance);
  EXPECT_EQ(r.distance, distance);
  EXPECT_EQ(r.bearing, bearing);
  EXPECT_NEAR(distance, 1300, 30);
  ASSERT_EQ(parse(rows[1].line, box, &r), st_line_kept);
  EXPECT_EQ(r.distance, 0);
}

// A receiver on the equator, on the prime meridian or beside 180 degrees
// finds the stations around it.
TEST_F(stations, SearchBoxHoldsEquatorMeridianAndAntimeridian) {
  struct row {
    int32_t home_lat, home_lon;
    const char* line;
    int32_t result;
  };
  const row rows[] = {
      {0, 100000, "100,0,\"Eq\",\"\",0.5,10.3", st_line_kept},
      {0, 100000, "100,0,\"EqSouth\",\"\",-0.5,9.7", st_line_kept},
      {0, 100000, "100,0,\"EqFar\",\"\",3.0,10.0", st_line_skipped},
      {515000, 0, "100,0,\"West\",\"\",51.6,-0.5", st_line_kept},
      {515000, 0, "100,0,\"East\",\"\",51.4,0.6", st_line_kept},
      {0, 0, "100,0,\"Null\",\"\",0.3,-0.4", st_line_kept},
      {-170000, 1799000, "100,0,\"Across\",\"\",-17.1,-179.8", st_line_kept},
      {-170000, 1799000, "100,0,\"Same\",\"\",-16.9,179.5", st_line_kept},
      {-170000, 1799000, "100,0,\"Away\",\"\",-17.0,-175.0", st_line_skipped},
      {-170000, -1799000, "100,0,\"Back\",\"\",-17.0,179.6", st_line_kept},
      // Near a pole the box takes every longitude.
      {895000, 0, "100,0,\"Pole\",\"\",89.6,170.0", st_line_kept},
  };
  for (const row& c : rows) {
    rx.rx_lat = c.home_lat;
    rx.rx_lon = c.home_lon;
    rx_station_record r;
    EXPECT_EQ(parse(c.line, home_box(c.home_lat, c.home_lon), &r), c.result)
        << c.line << " from " << c.home_lat << " " << c.home_lon;
  }
}

TEST_F(stations, FilesLoadInOrderFarToNear) {
  list("a.csv",
       "145.5,0,\"Near\",\"\",52.51,13.41\n"
       "145.5,0,\"Mid\",\"\",52.6,13.5\n"
       "145.5,0,\"Outside\",\"\",55.0,13.4\n"
       "145.5,0,\"Corner\",\"\",53.3,14.6\n"
       "broken line\n"
       "145.5,0,\"Half\n"
       "145.5,0,\"Same2\",\"\",52.6,13.5\n");
  list("b.csv",
       "145.3,0,\"Same1\",\"\",52.6,13.5\n"
       "145.5,0,\"Same3\",\"\",52.6,13.5\n"
       "145.0,0,\"Unplaced\",\"\",0,0\n",
       2);
  ASSERT_EQ(st_load(), 6);
  const rx_station_record* l = st_list();
  const char* order[] = {"Same1", "Mid", "Same2", "Same3", "Near", "Unplaced"};
  for (int i = 0; i < 6; i++) EXPECT_STREQ(l[i].name, order[i]) << i;
  EXPECT_NE(console_text().find("6 stations kept of 7 in the search box"), std::string::npos) << console_text();
  // The home line starts the station file.
  const auto w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].name, "*home*");
  EXPECT_DOUBLE_EQ(w[0].lat, 52.5);
  EXPECT_DOUBLE_EQ(w[0].lon, 13.4);
}

// Unicode spaces become blanks (with a note); an over-long line and lines
// missing fields are dropped and nothing around them is lost.
TEST_F(stations, OddLinesLoseNothingAroundThem) {
  std::string text = "145.5,0,\"First\",\"\",52.6,13.5\n";
  text += "145.5,0,\"Long\",\"" + std::string(1500, 'x') + "\",52.6,13.5\n";
  text += "145.6,0,\"Second\",\"\",52.6,13.5\n";
  text += "145.7,\xC2\xA0""0,\"Wide\xE2\x80\x83Space\",\"\",52.6,13.5\n";
  text += "145.8,0,\"NoPosition\"\n";
  text += std::string(1023, '7') + "\n";
  text += "145.9,0,\"Last\",\"\",52.6,13.5";  // no line end
  list("odd.csv", text);
  ASSERT_EQ(st_load(), 4);
  std::vector<std::string> names;
  for (int i = 0; i < st_count(); i++) names.push_back(st_list()[i].name);
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Second", "Wide Space", "Last"}));
  const std::string c = console_text();
  EXPECT_NE(c.find("2 Unicode spaces replaced"), std::string::npos) << c;
  EXPECT_NE(c.find("longer than 1023 characters"), std::string::npos) << c;
}

TEST_F(stations, MissingFilesLoadNothing) {
  text_copy(rx.station_file_1, (dir / "none.csv").c_str());
  EXPECT_EQ(st_load(), 0);
  EXPECT_NE(console_text().find("none.csv"), std::string::npos);
  EXPECT_FALSE(fsys::exists(dir / "stations.txt"));
}

// Lines without a position pass whatever the radius: a full arena stops
// the loading with a note, and what was loaded stays.
TEST_F(stations, FullListStopsLoadingWithANote) {
  const uint32_t saved = st_arena_bytes;
  st_arena_bytes = 1u << 20;
  std::string text;
  for (int i = 0; i < 10000; i++) text += "145.5,0,\"N" + std::to_string(i) + "\",\"\",0,0\n";
  list("a.csv", text);
  list("b.csv", "146.5,0,\"Second\",\"\",0,0\n", 2);
  const int32_t expected = static_cast<int32_t>((1u << 20) / sizeof(rx_station_record));
  EXPECT_EQ(st_load(), expected);
  st_arena_bytes = saved;
  EXPECT_STREQ(st_list()[0].name, "N0");  // equal distances and frequencies: file order
  EXPECT_EQ(std::string(st_list()[expected - 1].name), "N" + std::to_string(expected - 1));
  EXPECT_EQ(console_text().find("The station list is full"), console_text().rfind("The station list is full"));
  EXPECT_NE(console_text().find("The station list is full"), std::string::npos);
}

TEST_F(stations, HundredThousandLinesLoad) {
  std::string text;
  text.reserve(100000 * 60);
  for (int i = 0; i < 100000; i++)
    text += std::to_string(100 + i % 300) + ".125,0,\"S" + std::to_string(i) + "\",\"x\",52." +
            std::to_string(i % 9) + ",13." + std::to_string(i % 7) + "\n";
  list("big.csv", text);
  ASSERT_EQ(st_load(), 100000);
  for (int i = 1; i < st_count(); i++) ASSERT_GE(st_list()[i - 1].distance, st_list()[i].distance);
}

// Two stations on the frequency: printed far to near; the nearer is written
// and sent. Tuning again to the same nearest station writes nothing; no
// station writes one list-end line, once.
TEST_F(stations, LookupsPrintWriteAndSend) {
  rx.station_field_shown = true;
  rx.station_field_form = 'K';  // bearing first
  list("a.csv",
       "145.5,0,\"Near\",\"n text\",52.52,13.41,\"NA\",\"NB\"\n"
       "145.5,0,\"Farther\",\"f\",52.6,13.5\n"
       "145.5,0,\"Unplaced\",\"u\",0,0\n"
       "145.505,0,\"Other\",\"o\",52.7,13.4\n"
       "438.1,0,\"Remote\",\"r\",52.9,13.4\n");
  ASSERT_EQ(st_load(), 5);
  rx.tuned_hz.store(145500000);
  st_lookup();
  const std::string c = console_text();
  const size_t farther = c.find("Farther"), nearer = c.find("Near "), other = c.find("Other");
  ASSERT_NE(farther, std::string::npos) << c;
  ASSERT_NE(nearer, std::string::npos) << c;
  ASSERT_NE(other, std::string::npos) << c;
  EXPECT_LT(other, farther);
  EXPECT_LT(farther, nearer);
  EXPECT_NE(c.find("4 stations"), std::string::npos) << c;
  EXPECT_NE(c.find("    145.50000 Unplaced"), std::string::npos) << c;
  EXPECT_NE(c.find(" deg "), std::string::npos) << c;

  auto w = written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].name, "Near");
  EXPECT_EQ(w[1].text, "n text");
  EXPECT_EQ(w[1].short_a, "NA");
  EXPECT_EQ(w[1].short_b, "NB");
  EXPECT_DOUBLE_EQ(w[1].mhz, 145.5);
  EXPECT_DOUBLE_EQ(w[1].lat, 52.52);
  EXPECT_DOUBLE_EQ(w[1].lon, 13.41);
  // In miles, whatever the receiver's unit.
  int32_t bearing, distance;
  st_bearing_distance(home_lat, home_lon, 525200, 134100, &bearing, &distance);
  EXPECT_NEAR(w[1].distance, distance * 0.621371192 / 100, 0.011);

  ASSERT_TRUE(rx.station_changed.load());
  uint8_t payload[rx_station_bytes];
  rx_net_build_station(payload);
  EXPECT_STREQ(reinterpret_cast<const char*>(payload + 33), "Near");

  rx.tuned_hz.store(145503000);  // the same nearest station
  st_lookup();
  EXPECT_EQ(written().size(), 2u);
  rx.tuned_hz.store(120000000);  // nothing here
  st_lookup();
  rx.tuned_hz.store(121000000);
  st_lookup();
  w = written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2].name, "*none*");
  rx.tuned_hz.store(438100000);
  st_lookup();
  w = written();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[3].name, "Remote");
  EXPECT_DOUBLE_EQ(w[3].mhz, 438.1);
}

// Past its limit the station file starts over with the home line.
TEST_F(stations, OverLargeStationFileStartsOver) {
  list("a.csv",
       "145.5,0,\"One\",\"\",52.52,13.41\n"
       "146.5,0,\"Two\",\"\",-52.52,-13.41\n");
  rx.station_radius = 2000000;
  ASSERT_EQ(st_load(), 2);
  std::ofstream(dir / "stations.txt", std::ios::app) << std::string(70000, '#') << "\n";
  rx.tuned_hz.store(146500000);
  st_lookup();
  const auto w = written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].name, "*home*");
  EXPECT_EQ(w[1].name, "Two");
  EXPECT_DOUBLE_EQ(w[1].lat, -52.52);
  EXPECT_DOUBLE_EQ(w[1].lon, -13.41);
}

// The watch thread: a lookup per new frequency, none while the lookup hold
// lasts (two retunes), none while the survey runs.
TEST_F(stations, WatchThreadHonoursTheLookupHold) {
  list("a.csv",
       "145.5,0,\"One\",\"\",52.52,13.41\n"
       "146.5,0,\"Two\",\"\",52.6,13.5\n");
  rx.tuned_hz.store(145500000);
  rx.freq_hz.store(145500000);
  st_start();
  ASSERT_TRUE(rx_test_soon([&] { return written().size() == 2; }));
  EXPECT_EQ(written()[1].name, "One");

  rx.lookup_hold.store(2);
  rx.tuned_hz.store(146500000);
  rx_retune(146500000);  // the hold drops to 1
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(written().size(), 2u);
  rx_retune(146500000);  // and to 0
  ASSERT_TRUE(rx_test_soon([&] { return written().size() == 3; }));
  EXPECT_EQ(written()[2].name, "Two");
  st_stop();
  EXPECT_FALSE(st_running());
}

// The column map: the display's grey columns and cursor labels.
TEST_F(stations, ColumnMapNamesTheStationUnderAColumn) {
  list("a.csv",
       "145.5,0,\"Near\",\"near text\",52.52,13.41,\"A\",\"B\"\n"
       "145.5,0,\"Farther\",\"\",52.6,13.5\n"
       "145.8,0,\"Unplaced\",\"\",0,0\n");
  st_start();
  ASSERT_TRUE(rx_test_soon([&] { return fsys::exists(dir / "stations.txt"); }));  // the home line: loaded
  rx.step_list[0] = 12500;
  rx.tuned_hz.store(145500000);
  rx.freq_hz.store(145500000);
  rx_retune(145500000);  // device centre 146.1 MHz: column 0 is 144.9 MHz
  auto columns = disp_seams.station_columns.load();
  auto at = disp_seams.station_at.load();
  ASSERT_NE(columns, nullptr);
  ASSERT_NE(at, nullptr);
  std::vector<uint8_t> flags(1024);
  ASSERT_TRUE(rx_test_soon([&] { return columns(flags.data(), 1024); }));
  // 2,343.75 Hz a column: 145.5 MHz lies at column 256, 145.8 at 384.
  EXPECT_EQ(flags[256], 1);
  EXPECT_EQ(flags[384], 1);
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[320], 0);
  disp_station_label label{};
  ASSERT_TRUE(at(256, &label));
  EXPECT_STREQ(label.name, "Near");
  EXPECT_STREQ(label.text, "near text");
  EXPECT_TRUE(label.has_position);
  ASSERT_TRUE(at(384, &label));
  EXPECT_STREQ(label.name, "Unplaced");
  EXPECT_FALSE(label.has_position);
  EXPECT_FALSE(at(0, &label));
  // A retune makes the map stale until it is built again.
  rx.retune_count.fetch_add(1);
  rx.column_map_time.store(tim_now_ms() + 60000);
  EXPECT_FALSE(columns(flags.data(), 1024));
  EXPECT_FALSE(at(256, &label));
}
