// Stations of the station map: bearings and distances against a different
// formulation, frequency texts, and station files (fixtures as the receivers
// write them, and odd ones) read into a store: home lines, duplicates, end
// lines, stations without a position, word forms, long words, names that
// begin like stored texts, unfinished lines, a file past the store's size,
// and the reload of a file that its writer keeps changing.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapview/map_stations.h"
#include "mapview/map_view.h"
#include "runtime/con.h"
#include "runtime/fs.h"
#include "runtime/mem.h"
#include "runtime/txt.h"

namespace {

// Joins RX_TEST_SRC_DIR with the fixture folder, so fixtures are found whatever the working
// directory is.
std::string fixture(const char* name) { return std::string(RX_TEST_SRC_DIR) + "/tests/fixtures/stations/" + name; }

// Bearing and distance by the spherical law of cosines and a bearing from
// east/north components: another route to the same numbers.
void reference(double lat1, double lon1, double lat2, double lon2, double* bearing, double* km) {
  // Factor from degrees to radians. The callers pass degrees, having scaled the integer positions
  // by 1e-5.
  const double r = std::numbers::pi / 180;
  const double a = lat1 * r, b = lat2 * r, d = (lon2 - lon1) * r;
  // c is the cosine of the central angle. The clamp on the next line keeps a rounding excess such
  // as 1.0000000000000002 for two equal points from making acos return NaN, so the distance comes
  // out 0.
  const double c = std::sin(a) * std::sin(b) + std::cos(a) * std::cos(b) * std::cos(d);
  *km = std::acos(std::fmin(1.0, std::fmax(-1.0, c))) * 6371.0;
  // east and north are the components of the starting direction along the great circle.
  // atan2(east, north) counts clockwise from north; adding 360 before fmod maps a due-west result
  // of -90 to 270.
  const double east = std::sin(d) * std::cos(b), north = std::cos(a) * std::sin(b) - std::sin(a) * std::cos(b) * std::cos(d);
  *bearing = std::fmod(std::atan2(east, north) / r + 360.0, 360.0);
}

TEST(MapStations, BearingAndDistance) {
  struct row {
    int32_t home_lat, home_lon, lat, lon;
    // Positions are in units of 1e-5 degree, so 100000 is one degree. Distance is in hundredths of
    // a kilometre, so one degree expects 11119.
    int32_t bearing, distance;  // hand-worked: one degree of a great circle is 111.19 km
  };
  // Each row checks one compass point, then a station on the home point (bearing 0, distance 0).
  // The last row goes from 179.5 E to 179.5 W, one degree eastward across the date line, not 359
  // degrees westward.
  const row rows[] = {
      {0, 0, 0, 100000, 90, 11119},        {0, 0, 100000, 0, 0, 11119},
      {0, 0, -100000, 0, 180, 11119},      {0, 0, 0, -100000, 270, 11119},
      {5250000, 1340000, 5250000, 1340000, 0, 0},
      {0, 17950000, 0, -17950000, 90, 11119},  // across the date line, eastward
  };
  for (const row& r : rows) {
    // Both outputs start at -1, which no expected value is, so a call that leaves either unwritten
    // fails.
    int32_t bearing = -1, distance = -1;
    map_bearing_distance(r.home_lat, r.home_lon, r.lat, r.lon, &bearing, &distance);
    EXPECT_EQ(bearing, r.bearing) << r.lat << " " << r.lon;
    EXPECT_EQ(distance, r.distance) << r.lat << " " << r.lon;
  }
  // Positions near and far, against the reference within rounding.
  const int32_t points[][4] = {{5250000, 1340000, 5252000, 1341000},
                               {5250000, 1340000, 4810000, 1160000},
                               {-3386882, 15120929, 5150000, -12000},
                               {6000000, 2500000, 5999000, 2500000}};
  for (const auto& p : points) {
    int32_t bearing = 0, distance = 0;
    map_bearing_distance(p[0], p[1], p[2], p[3], &bearing, &distance);
    double b = 0, km = 0;
    // Scaling by 1e-5 turns the fixed-point integers into the degrees the reference takes.
    reference(p[0] * 1e-5, p[1] * 1e-5, p[2] * 1e-5, p[3] * 1e-5, &b, &km);
    // km * 100 puts the reference into the function's hundredths of a kilometre. The tolerance
    // allows one unit of rounding.
    EXPECT_NEAR(distance, km * 100, 1.0) << p[2] << " " << p[3];
    // lround can give 360 for a bearing just under north; % 360 folds it to 0 to match the
    // function's 0..359 range, which the next two checks hold.
    EXPECT_NEAR(bearing, std::lround(b) % 360, 1.0) << p[2] << " " << p[3];
    EXPECT_GE(bearing, 0);
    EXPECT_LT(bearing, 360);
  }
}

TEST(MapStations, FrequencyTexts) {
  // Frequencies are in units of 10 Hz and the texts in MHz with trailing zeros dropped: 14550000
  // gives "145.5", 9910001 keeps all five decimals, and 214748364 is 2147483647 / 10 with the
  // remainder dropped.
  const struct {
    int32_t frequency;
    const char* text;
  } rows[] = {{14550000, "145.5"}, {1000, "0.01"},        {10000000, "100"},   {0, "0"},
              {9910001, "99.10001"}, {214748364, "2147.48364"}};
  for (const auto& r : rows) {
    // The formatter takes no length, so each text must fit map_frequency_text_max.
    char out[map_frequency_text_max];
    map_format_frequency(r.frequency, out);
    EXPECT_STREQ(out, r.text) << r.frequency;
  }
}

// ---------------------------------------------------------------------------
// Station files

struct MapStationFile : ::testing::Test {
  // Value-initialised, so count and the home fields are zero before the first read.
  map_station_store store{};
  map_line_reader* reader = nullptr;
  std::vector<char> line, word;
  std::string dir;

  void SetUp() override {
    // One records area of map_station_slots entries, reused by every read within a test.
    store.records = static_cast<map_station*>(mem_alloc(sizeof(map_station) * map_station_slots));
    reader = static_cast<map_line_reader*>(mem_alloc(sizeof(map_line_reader)));
    // map_line_max + 1 bytes give a line of the longest allowed length room for its terminator.
    line.assign(map_line_max + 1, 0);
    word.assign(map_line_max + 1, 0);
    // The process id in the name keeps concurrent test processes out of each other's files.
    dir = (std::filesystem::temp_directory_path() / ("map_stations_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    mem_free(store.records);
    mem_free(reader);
    std::filesystem::remove_all(dir);
    // txt_strict is global state; clearing it keeps one test's strict switch from reaching the
    // next.
    txt_strict = false;
  }
  int32_t read(const std::string& path) {
    // Returns the reader's result: 0 after a file was read, 1 when the file is missing, as the
    // tests below expect.
    return map_station_read_file(path.c_str(), &store, reader, line.data(), word.data());
  }
  int32_t count() const { return store.count.load(); }
  const map_station& at(int32_t i) const { return store.records[i]; }
  std::string names() const {
    std::string out;
    // Names are joined with "|" in store order, the form the cases' names strings are written in.
    for (int32_t i = 0; i < count(); i++) out += (i ? "|" : "") + std::string(at(i).name);
    return out;
  }
  // Indexes of every record, one digit each.
  std::string indexes(int32_t map_station::*field) const {
    // The pointer to member picks index_oldest or index_newest, so one helper serves both columns.
    std::string out;
    for (int32_t i = 0; i < count(); i++) out += std::to_string(at(i).*field);
    return out;
  }
};

struct file_case {
  const char* file;
  const char* names;   // records in store order
  const char* oldest;  // indexes from oldest, per kind
  const char* newest;  // indexes from newest, per kind
  int32_t home_lat, home_lon;
  // list_end is 1 only when the file's last list ended with an end line.
  int32_t list_end;
  const char* why;
};

// Every case reads into the same store, so each read must replace the previous contents entirely;
// otherwise names() would compare longer.
TEST_F(MapStationFile, FixturesAsTheReceiversWriteThem) {
  // Indexes count per kind, so the home record is 1 in both columns. In duplicate.txt the stations
  // run 1, 2, 3 from the oldest and 3, 2, 1 from the newest, giving "1123" and "1321".
  const file_case cases[] = {
      {"two_homes.txt", "*home*|Delta", "11", "11", 4810000, 1160000, 0,
       "the second home line starts the list anew: it and the one station after it"},
      {"duplicate.txt", "*home*|Other|Second on 145.5|Zero again", "1123", "1321", 5250000, 1340000, 0,
       "each frequency once, at its latest place; a station on 0 leaves the home record alone"},
      {"end_line.txt", "*home*|Alpha|Beta", "112", "132", 5250000, 1340000, 1,
       "after an end line no station is the latest"},
      {"end_then_station.txt", "*home*|Alpha|Beta", "112", "121", 5250000, 1340000, 0,
       "a station after the end line is the latest again"},
      {"zero_station.txt", "*home*|Nowhere|On the meridian", "112", "121", 5250000, 1340000, 0,
       "a station at 0, 0 is held"},
      {"bad_home.txt", "*home*|Alpha|Beta", "112", "121", 5250000, 1340000, 0,
       "home lines that do not parse change neither the list nor the home"},
      {"field_variants.txt",
       "*home*|Plain|Six words|Seven|Nine|Quoted numbers|Three decimals|South and east", "11234567", "17654321",
       5250000, 1340000, 0, "word forms; lines before the home line replaced; bad numbers skipped"},
      {"partial.txt", "*home*|Alpha", "11", "11", 5250000, 1340000, 0,
       "a last line without its line feed is still being written"},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(read(fixture(c.file)), 0);
    EXPECT_EQ(names(), c.names) << c.why;
    EXPECT_EQ(indexes(&map_station::index_oldest), c.oldest) << c.why;
    EXPECT_EQ(indexes(&map_station::index_newest), c.newest) << c.why;
    EXPECT_EQ(store.home_lat, c.home_lat) << c.why;
    EXPECT_EQ(store.home_lon, c.home_lon) << c.why;
    EXPECT_EQ(store.list_end, c.list_end) << c.why;
    // full stays 0 because every fixture fits in the store.
    EXPECT_EQ(store.full, 0);
    EXPECT_EQ(at(0).kind, map_kind_home) << c.why;
    for (int32_t i = 1; i < count(); i++) EXPECT_EQ(at(i).kind, map_kind_station) << at(i).name;
    // Every record's bearing and distance are the reader's own, from its home.
    for (int32_t i = 0; i < count(); i++) {
      int32_t bearing = 0, distance = 0;
      // The expected values are taken from the store's final home, so in two_homes.txt they must
      // come from the second home line.
      map_bearing_distance(store.home_lat, store.home_lon, at(i).lat, at(i).lon, &bearing, &distance);
      EXPECT_EQ(at(i).bearing, bearing) << at(i).name;
      EXPECT_EQ(at(i).distance, distance) << at(i).name;
    }
  }
}

TEST_F(MapStationFile, FieldsOfEachWordForm) {
  ASSERT_EQ(read(fixture("field_variants.txt")), 0);
  // Asserting the count first keeps wants[i] within its eight rows.
  ASSERT_EQ(count(), 8);
  struct want {
    int32_t lat, lon, frequency;
    const char *name, *text, *short_a, *short_b;
  };
  // The home keeps its latitude and longitude with frequency 0. "South and east" checks that
  // negative latitudes and five decimals parse.
  const want wants[] = {
      {5250000, 1340000, 0, "*home*", "x", "", ""},
      {5251000, 1341000, 10010000, "Plain", "words", "", ""},
      {5252000, 1342000, 10020000, "Six words", "tabs and runs of blanks", "", ""},
      {5253000, 1343000, 10030000, "Seven", "words", "S-A", ""},
      {5254000, 1344000, 10040000, "Nine", "words", "S-A", "S-B"},
      {5255000, 1345000, 10050000, "Quoted numbers", "t", "", ""},
      {5257000, 1347000, 10070000, "Three decimals", "in the distance", "", ""},
      {-3386882, 15120929, 10110000, "South and east", "five decimals", "", ""},
  };
  for (int32_t i = 0; i < count(); i++) {
    const want& w = wants[i];
    EXPECT_EQ(at(i).lat, w.lat) << w.name;
    EXPECT_EQ(at(i).lon, w.lon) << w.name;
    EXPECT_EQ(at(i).frequency, w.frequency) << w.name;
    EXPECT_STREQ(at(i).name, w.name);
    EXPECT_STREQ(at(i).text, w.text) << w.name;
    EXPECT_STREQ(at(i).short_a, w.short_a) << w.name;
    EXPECT_STREQ(at(i).short_b, w.short_b) << w.name;
  }
}

TEST_F(MapStationFile, LongQuotedWordsAreCutToTheirFields) {
  ASSERT_EQ(read(fixture("long_words.txt")), 0);
  ASSERT_EQ(count(), 2);
  // The name is cut to 31 characters and the text to 47, and longer words leave the rest of the
  // line intact.
  EXPECT_STREQ(at(1).name, std::string("A name of far more than thirty-one characters").substr(0, 31).c_str());
  EXPECT_STREQ(at(1).text,
               std::string("A text that runs on well past the forty-seven characters of its field").substr(0, 47).c_str());
  // The short texts keep their trailing blank: the cut is by count, with no trimming.
  EXPECT_STREQ(at(1).short_a, "short text one ");
  EXPECT_STREQ(at(1).short_b, "short text two ");
  EXPECT_EQ(std::string(at(1).short_a).size(), 15u) << "the receivers write up to 15";

  // Words as long as a line allows into every field; a longer line is not read.
  const std::string w300(300, 'W'), w150(150, 'S');
  // The first line, about 915 bytes, carries every field at overlength. The second line, over 1100
  // bytes, is too long to read, so only one record results.
  std::ofstream(dir + "/huge.txt") << "1 2 3 4 \"" << w300 << "\" \"" << w300 << "\" " << w150 << " " << w150 << "\n"
                                   << "1 2 3 5 \"" << std::string(1100, 'L') << "\" x\n";
  ASSERT_EQ(read(dir + "/huge.txt"), 0);
  ASSERT_EQ(count(), 1);
  // Each field is cut to its own maximum, whatever the length of the quoted or bare word.
  EXPECT_EQ(std::string(at(0).name), w300.substr(0, map_station_name_max));
  EXPECT_EQ(std::string(at(0).text), w300.substr(0, map_station_text_max));
  EXPECT_EQ(std::string(at(0).short_a), w150.substr(0, map_station_short_max));
  EXPECT_EQ(std::string(at(0).short_b), w150.substr(0, map_station_short_max));
}

// A name from the file that starts with a byte of 128..159 looks like a
// stored text to the decipher routine; with the strict switch on, a stored
// text that does not decipher crashes the program. Texts from the file are
// plain texts all the way, so they arrive as they were written.
TEST_F(MapStationFile, NamesThatBeginLikeStoredTextsStayPlain) {
  // Strict mode is on for the whole read, so any attempt to decipher these names would end the
  // test run.
  txt_strict = true;
  ASSERT_EQ(read(fixture("name_8a.txt")), 0);
  ASSERT_EQ(count(), 2);
  EXPECT_STREQ(at(1).name, "\x8AKlub");
  EXPECT_STREQ(at(1).text, "\x9F text");
  EXPECT_STREQ(at(1).short_a, "\x80");
  char out[200];
  // Formatting the fields as %s arguments must pass their bytes through unchanged, with strict
  // mode still on.
  txt_format(out, TX("%s %s %s"), at(1).name, at(1).text, at(1).short_a);
  EXPECT_STREQ(out, "\x8AKlub \x9F text \x80");
  EXPECT_STREQ(at(1).name, "\x8AKlub") << "formatting leaves the record alone";
}

TEST_F(MapStationFile, AFileMissingIsNotRead) {
  // Count 5 is a marker: a missing file must leave the store untouched and return 1.
  store.count.store(5);
  EXPECT_EQ(read(dir + "/none.txt"), 1);
  EXPECT_EQ(count(), 5) << "the store is left as it was";
}

// ---------------------------------------------------------------------------
// The station map's reload of a file its writer keeps changing

struct MapStationReload : ::testing::Test {
  std::string dir;
  std::string console;
  // saved_out restores the real console after the test. out sends the reload's notes to a file,
  // which printed() reads back.
  fs_handle saved_out = fs_null, out = fs_null;
  void SetUp() override {
    dir = (std::filesystem::temp_directory_path() / ("map_reload_" + std::to_string(getpid()))).string();
    // Clears any directory left by an earlier run that had the same process id.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    map_stations_init();
    map_view.viewer = nullptr;
    map_view.reading.store(1);
    // max_index 1 shows only the records at newest index 1 of their kind, which
    // ShownRecordsAndTheirBox relies on.
    map_view.max_index.store(1);
    // A zeroed stamp means no file has been seen yet, so the first file present counts as a
    // change.
    map_view.station_stamp = map_file_stamp{};
    map_view.stations.load()->count.store(0);
    // The reloads read stations.txt in this directory, the name file() writes to.
    ASSERT_TRUE(map_build_station_path(dir.c_str(), map_view.station_path));
    console = dir + "/console.txt";
    saved_out = con_std_out;
    ASSERT_EQ(fs_create(console.c_str(), 0, &out), 0);
    con_std_out = out;
  }
  void TearDown() override {
    con_std_out = saved_out;
    fs_close(out);
    std::filesystem::remove_all(dir);
  }
  std::string file() const { return dir + "/stations.txt"; }
  void write(const std::string& text, bool append = false) {
    // The default truncates and replaces the file. append extends it, the way a writer adds to a
    // file still in use.
    std::ofstream(file(), append ? std::ios::app : std::ios::trunc) << text;
  }
  const map_station_store* shown() const { return map_view.stations.load(); }
  std::string printed() const {
    std::ifstream in(console);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// map_reload_stations returns 1 when it read a changed file and 0 when it found nothing new or no
// file.
TEST_F(MapStationReload, EachChangeIsReadOnce) {
  EXPECT_EQ(map_reload_stations(), 0) << "no file yet";
  write("52.5 13.4 0 0 \"*home*\" \"\" \"\" \"\"\n52.52 13.41 1 100.5 \"Alpha\" \"\" \"\" \"\"\n");
  EXPECT_EQ(map_reload_stations(), 1);
  EXPECT_EQ(shown()->count.load(), 2);
  EXPECT_EQ(map_reload_stations(), 0) << "unchanged";
  // The size changes, so the file is read, but the line has no line feed yet, so Beta is not held.
  write("52.6 13.5 2 101.3 \"Beta\" \"still being wr", true);
  EXPECT_EQ(map_reload_stations(), 1) << "its size changed";
  EXPECT_EQ(shown()->count.load(), 2) << "the unfinished line waits";
  write("itten\" \"\" \"\"\n", true);
  EXPECT_EQ(map_reload_stations(), 1);
  ASSERT_EQ(shown()->count.load(), 3);
  // The text joins both writes, "still being wr" and "itten", showing the whole line was read
  // after the second write.
  EXPECT_STREQ(shown()->records[2].text, "still being written");

  // While reading is off, the change is left unread. It is picked up by the first reload after
  // reading is back on, and its line sets list_end.
  map_view.reading.store(0);
  write("0 0 0 0 \"*none*\" \"\" \"\" \"\"\n", true);
  EXPECT_EQ(map_reload_stations(), 0) << "reading off";
  map_view.reading.store(1);
  EXPECT_EQ(map_reload_stations(), 1);
  EXPECT_EQ(shown()->list_end, 1);

  // Another file of the same size takes the name.
  const std::string home = "52.5 13.4 0 0 \"*home*\" \"\" \"\" \"\"\n", gamma = "52.52 13.41 1 100.5 \"Gamma\" \"\"\n";
  // The filler of '#' is sized so the new file matches the old size byte for byte. Its reload
  // returning 1 shows the stamp catches more than a change of size.
  const std::string second =
      home + std::string(std::filesystem::file_size(file()) - home.size() - gamma.size() - 1, '#') + "\n" + gamma;
  ASSERT_EQ(second.size(), std::filesystem::file_size(file()));
  std::ofstream(file() + ".new") << second;
  std::filesystem::rename(file() + ".new", file());
  EXPECT_EQ(map_reload_stations(), 1) << "another file of the same size";
  EXPECT_STREQ(shown()->records[1].name, "Gamma");
}

// The store holds 9,999 records; a file that names more new frequencies
// stops the reading there with a note, and the file stays for its writer.
TEST_F(MapStationReload, TenThousandLinesStopAtTheStoresSize) {
  std::string text = "52.5 13.4 0 0 \"*home*\" \"\" \"\" \"\"\n";
  // Each i gives its own frequency: i = 1234 gives 101 and "100234".substr(1), that is
  // "101.00234"; i = 1 gives "100.00001".
  for (int i = 1; i < 10000; i++)
    text += "52.5 13.4 1 " + std::to_string(100 + i / 1000) + "." + std::to_string(100000 + i % 1000).substr(1) +
            " \"S" + std::to_string(i) + "\" \"\"\n";
  write(text);
  ASSERT_EQ(map_reload_stations(), 1);
  const map_station_store* s = shown();
  // The home plus S1..S9998 fill the store's map_station_fill_max records, so S9999 is never read.
  EXPECT_EQ(s->count.load(), map_station_fill_max);
  EXPECT_EQ(s->full, 1);
  EXPECT_STREQ(s->records[map_station_fill_max - 1].name, "S9998");
  // The last record held is the newest read, so its index from the newest is 1.
  EXPECT_EQ(s->records[map_station_fill_max - 1].index_newest, 1);
  EXPECT_TRUE(std::filesystem::exists(file())) << "another program's file is never deleted";
  EXPECT_NE(printed().find("9999 records held, the rest of it is not read"), std::string::npos) << printed();

  // As many lines on one frequency: one record, the last.
  std::string same = "52.5 13.4 0 0 \"*home*\" \"\" \"\" \"\"\n";
  // Every line repeats one frequency, so each replaces the one before it, leaving the home and
  // S9999 with full back at 0.
  for (int i = 1; i < 10000; i++) same += "52.5 13.4 1 100.5 \"S" + std::to_string(i) + "\" \"\"\n";
  write(same);
  ASSERT_EQ(map_reload_stations(), 1);
  EXPECT_EQ(shown()->count.load(), 2);
  EXPECT_EQ(shown()->full, 0);
  EXPECT_STREQ(shown()->records[1].name, "S9999");
}

TEST_F(MapStationReload, ShownRecordsAndTheirBox) {
  write(std::string("52.5 13.4 0 0 \"*home*\" \"\" \"\" \"\"\n") +
        "0 0 0 100.5 \"Nowhere\" \"\" \"\" \"\"\n"
        "53.5 14.4 2 101.3 \"Far\" \"\" \"\" \"\"\n"
        "52.6 13.5 2 101.5 \"Near\" \"\" \"\" \"\"\n");
  ASSERT_EQ(map_reload_stations(), 1);
  const map_station_store* s = shown();
  ASSERT_EQ(s->count.load(), 4);
  // At max_index 1 only the home and Near, the newest station, show. Nowhere and Far are older.
  const bool want_latest[] = {true, false, false, true};
  for (int32_t i = 0; i < 4; i++) EXPECT_EQ(map_station_shown(&s->records[i]), want_latest[i]) << s->records[i].name;
  map_geo_bounds b;
  map_bounds_reset(&b);
  map_stations_fit_bounds(&b);
  // The box covers the home at 52.5, 13.4 and Near at 52.6, 13.5.
  EXPECT_EQ(b.lat_min, 5250000);
  EXPECT_EQ(b.lat_max, 5260000);
  EXPECT_EQ(b.lon_max, 1350000);
  map_view.max_index.store(map_index_all);
  map_bounds_reset(&b);
  map_stations_fit_bounds(&b);
  // With every index shown, Far at 53.5 raises lat_max, while Nowhere at 0, 0 stays out of the
  // box.
  EXPECT_EQ(b.lat_max, 5350000) << "every station";
  EXPECT_EQ(b.lat_min, 5250000) << "but never the one at 0, 0";
  EXPECT_EQ(b.lon_min, 1340000);
}

}  // namespace
