// Position records and tracks: report lines against values worked out by
// hand, identities and their names, the numbering of tracks against a naive
// count, history steps, and whole logs from the position-log writer and from
// the NMEA converter read into the store (changes, partial and over-long
// lines, Unicode spaces, a full store, the history window, selection).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "tests/library_leaks.h"
#include "tests/map_test.h"

namespace {

// Passed as the cut-off to map_parse_report so that no report counts as too old: TimeOfAReport
// shows a report is refused only when its time lies below the cut-off, and no time lies below the
// smallest int64.
constexpr int64_t no_cut = INT64_MIN;

// ---------------------------------------------------------------------------
// One line

struct line_case {
  const char* line;
  map_line_result result;
  uint32_t identity;
  int32_t is_address;
  // Expected values, compared only when the line parses: lat and lon in hundred-thousandths of a
  // degree (51.5 gives 5150000), speed in metres per hour or none, course in whole degrees or
  // none; the failing cases leave them zero.
  int32_t lat, lon, speed, course;
  const char* why;
};

// Stands for an absent speed and, in the course column, for an absent course as well; both fields
// are compared against it.
constexpr int32_t none = map_speed_none;

// Worked numbers for the cases below: a whole speed is knots times 1852 (12 gives 22224, 215 gives
// 398180, 216 gives 400032, over the 400000 top); a speed with a point, or a later word with one,
// is km/h times 1000 (12.5 gives 12500, and the course 90.5 turns 12 into 12000); 51.123456 rounds
// to 5112346.
TEST(MapPositions, ReportLines) {
  const line_case cases[] = {
      {"2024-05-17 08:15:00 123456789 51.5 -0.12", map_line_ok, 123456789, 0, 5150000, -12000, none, none,
       "five words: neither speed nor course given"},
      {"2024-05-17 08:15:00 7 51.5 -0.12 12", map_line_ok, 7, 0, 5150000, -12000, 22224, none,
       "a whole speed is knots: 12 x 1852"},
      {"2024-05-17 08:15:00 7 51.5 -0.12 12.5", map_line_ok, 7, 0, 5150000, -12000, 12500, none,
       "with a point it is km/h in metres per hour"},
      {"2024-05-17 08:15:00 7 51.5 -0.12 12 90.5", map_line_ok, 7, 0, 5150000, -12000, 12000, 90,
       "the course's point makes the speed km/h; the course is read whole"},
      {"2024-05-17 08:15:00 10.0.0.1 1 2", map_line_ok, 0x0A000001, 1, 100000, 200000, none, none,
       "a dotted address"},
      {"2024-05-17 08:15:00 4294967295 0 0", map_line_ok, 4294967295u, 0, 0, 0, none, none, "the largest identity"},
      {"2024/05/17\t08.15.00 7 -90 180 0 359", map_line_ok, 7, 0, -9000000, 18000000, 0, 359,
       "any separator, tabs between words, the edges of every range"},
      {"2024-05-17 08:15:00 7 51.123456 0.000004", map_line_ok, 7, 0, 5112346, 0, none, none,
       "more than 5 fraction digits are rounded"},
      {"2024-05-17 08:15:00 7 0 0 -0.001 5", map_line_ok, 7, 0, 0, 0, -1, 5, "-1 metre per hour: no speed"},
      {"2024-05-17 08:15:00 7 0 0 215 0", map_line_ok, 7, 0, 0, 0, 398180, 0, "215 knots fit below 400 km/h"},
      {"2024-05-17 08:15:00 7 0 0 400.000 0", map_line_ok, 7, 0, 0, 0, 400000, 0, "400 km/h is the top"},
      {"2024-05-17 08:15:00 7 0 0 1 2 v1.5", map_line_ok, 7, 0, 0, 0, 1000, 2,
       "words beyond the seventh are not read, but their point counts"},
      {"2024-05-17 08:15:00 7 51.5", map_line_few_words, 0, 0, 0, 0, 0, 0, "four words"},
      {"2013-12-31 23:59:59 7 0 0", map_line_bad_time, 0, 0, 0, 0, 0, 0, "before 2014"},
      {"2100-01-01 00:00:00 7 0 0", map_line_bad_time, 0, 0, 0, 0, 0, 0, "after 2099"},
      {"99999999-12-31 23:59:59 7 0 0", map_line_bad_time, 0, 0, 0, 0, 0, 0,
       "a huge year is refused before any time arithmetic"},
      {"2024-13-01 00:00:00 7 0 0", map_line_bad_time, 0, 0, 0, 0, 0, 0, "month 13"},
      {"2024-05-17 24:00:00 7 0 0", map_line_bad_time, 0, 0, 0, 0, 0, 0, "hour 24"},
      {"2024 05 17 08 15", map_line_bad_time, 0, 0, 0, 0, 0, 0,
       "the line ends where one more character should be skipped"},
      {"2024-05-17 08:15:00 4294967296 0 0", map_line_bad_identity, 0, 0, 0, 0, 0, 0, "beyond 32 bits"},
      {"2024-05-17 08:15:00 10.0.1 0 0", map_line_bad_identity, 0, 0, 0, 0, 0, 0, "two dots"},
      {"2024-05-17 08:15:00 10.0.0.256 0 0", map_line_bad_identity, 0, 0, 0, 0, 0, 0, "not an address"},
      {"2024-05-17 08:15:00 x7 0 0", map_line_bad_identity, 0, 0, 0, 0, 0, 0, "not a number"},
      {"2024-05-17 08:15:00 7x 0 0", map_line_bad_identity, 0, 0, 0, 0, 0, 0, "a number with a tail"},
      {"2024-05-17 08:15:00 7 north 0", map_line_bad_position, 0, 0, 0, 0, 0, 0, "no latitude"},
      {"2024-05-17 08:15:00 7 90.00001 0", map_line_out_of_range, 0, 0, 0, 0, 0, 0, "beyond the pole"},
      {"2024-05-17 08:15:00 7 0 180.00001", map_line_out_of_range, 0, 0, 0, 0, 0, 0, "beyond the date line"},
      {"2024-05-17 08:15:00 7 0 0 216 0", map_line_out_of_range, 0, 0, 0, 0, 0, 0, "216 knots is above 400 km/h"},
      {"2024-05-17 08:15:00 7 0 0 3000000 0", map_line_out_of_range, 0, 0, 0, 0, 0, 0,
       "3,000,000 knots: the product needs 64 bits and is refused"},
      {"2024-05-17 08:15:00 7 0 0 -1 0", map_line_out_of_range, 0, 0, 0, 0, 0, 0, "-1 knot is -1852"},
      {"2024-05-17 08:15:00 7 0 0 400.001 0", map_line_out_of_range, 0, 0, 0, 0, 0, 0, "just above 400 km/h"},
      {"2024-05-17 08:15:00 7 0 0 fast 0", map_line_bad_speed, 0, 0, 0, 0, 0, 0, "no speed"},
      {"2024-05-17 08:15:00 7 0 0 5 360", map_line_out_of_range, 0, 0, 0, 0, 0, 0, "course 360"},
      {"2024-05-17 08:15:00 7 0 0 5 east", map_line_bad_course, 0, 0, 0, 0, 0, 0, "no course"},
  };
  // A zeroed record for each case, so a field the parser leaves unset cannot carry a value over
  // from the case before.
  for (const line_case& c : cases) {
    map_record r{};
    const map_line_result got = map_parse_report(c.line, no_cut, &r);
    EXPECT_EQ(got, c.result) << c.why << ": " << c.line;
    // Fields are compared only when both the result and its expectation are ok; a wrong result has
    // already failed above, and a refused line's fields are not checked.
    if (got != map_line_ok || c.result != map_line_ok) continue;
    EXPECT_EQ(r.identity, c.identity) << c.why;
    EXPECT_EQ(r.is_address, c.is_address) << c.why;
    EXPECT_EQ(r.lat, c.lat) << c.why;
    EXPECT_EQ(r.lon, c.lon) << c.why;
    EXPECT_EQ(r.speed, c.speed) << c.why;
    EXPECT_EQ(r.course, c.course) << c.why;
    // A single parsed line starts with index_oldest 1 and window_x map_not_drawn; numbering and
    // drawing set them later, as the tests below show.
    EXPECT_EQ(r.index_oldest, 1);
    EXPECT_EQ(r.window_x, map_not_drawn);
  }
}

TEST(MapPositions, TimeOfAReport) {
  map_record r{};
  ASSERT_EQ(map_parse_report("2024-03-01 01:02:03 7 0 0", no_cut, &r), map_line_ok);
  EXPECT_EQ(r.year, 2024);
  EXPECT_EQ(r.month, 3);
  EXPECT_EQ(r.day, 1);
  EXPECT_EQ(r.second, 3);
  // 29 February 2024 exists: 1 March is two days after 28 February.
  EXPECT_EQ(map_day_number(1, 3, 2024) - map_day_number(28, 2, 2024), 2);
  // 2023 is no leap year, so the step over the end of February is one day.
  EXPECT_EQ(map_day_number(1, 3, 2023) - map_day_number(28, 2, 2023), 1);
  EXPECT_EQ(map_day_number(1, 3, 2100) - map_day_number(28, 2, 2100), 1) << "whole centuries are not leap years";
  EXPECT_EQ(map_day_number(1, 3, 2000) - map_day_number(28, 2, 2000), 2) << "unless divisible by 400";
  EXPECT_EQ(map_day_number(1, 1, 2025) - map_day_number(1, 1, 2024), 366);
  EXPECT_EQ(map_day_number(5, 99, 2024), map_day_number(5, 12, 2024)) << "months are clamped";
  // From 2024-02-29 23:59:59 to 2024-03-01 01:02:03 is 1 second to midnight plus 3723 seconds,
  // 3724 in all, written as 3600 + 120 + 4; the parser's time and map_seconds must agree across
  // the leap day.
  EXPECT_EQ(r.time - map_seconds(2024, 2, 29, 23, 59, 59), 3600 + 120 + 4);
  // A cut-off one second after the report's own time makes it too old; the same line is parsed
  // again into r.
  EXPECT_EQ(map_parse_report("2024-03-01 01:02:03 7 0 0", r.time + 1, &r), map_line_too_old);
  EXPECT_EQ(map_parse_report("2024-03-01 01:02:03 7 0 0", r.time, &r), map_line_ok) << "the cut-off itself is kept";
}

// ---------------------------------------------------------------------------
// Identities

// A name's identity computed the writer's way: six symbols, each its place
// in the alphabet, as a base-37 number, plus 10^9 - 37^5.
uint32_t name_identity(const std::string& name) {
  // Symbol values: blank 0, A to Z 1 to 26, digits 27 to 36; a name shorter than six is padded
  // with blanks at its end, so "A" is 1 x 37^5 = 69343957, and with 930656043 added gives
  // 1000000000, the first value IdentityTexts shows as a name.
  const std::string alphabet = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Six symbols reach at most 37^6 - 1 = 2565726408, and with the offset 3496382451, so the sum
  // fits the 32 bits of the result.
  uint64_t v = 0;
  for (size_t k = 0; k < 6; k++) v = v * 37 + alphabet.find(k < name.size() ? name[k] : ' ');
  return static_cast<uint32_t>(v + 930656043u);
}

// The cases show three forms: a dotted address when is_address is set, a plain decimal below
// 1000000000, and symbols from there up with trailing blanks dropped; the same value reads
// differently with and without is_address.
TEST(MapPositions, IdentityTexts) {
  struct id_case {
    uint32_t identity;
    int32_t is_address;
    const char* text;
  };
  const id_case cases[] = {
      {123456789, 0, "123456789"},
      {999999999, 0, "999999999"},
      {0x0A000001, 1, "10.0.0.1"},
      {0x0A000001, 0, "167772161"},
      {1000000000, 0, "A"},  // 37^5: symbol 1 and five blanks, the blanks removed
      {4294967295u, 0, "AKSC2PE"},  // the largest identity has seven symbols
      {name_identity("CAR1"), 0, "CAR1"},
      {name_identity("S00002"), 0, "S00002"},
      {name_identity("Z9Z9Z9"), 0, "Z9Z9Z9"},
      {name_identity("A B"), 0, "A B"},  // a blank inside stays
  };
  for (const id_case& c : cases) {
    char text[map_identity_text_max];
    map_identity_text(c.identity, c.is_address, text);
    EXPECT_STREQ(text, c.text) << c.identity;
  }
}

// ---------------------------------------------------------------------------
// Numbering

TEST(MapPositions, ThreeReportsOfOneStation) {
  // Identity 5 sits at places 0, 2 and 3 and identity 9 at place 1; indices count within one
  // identity in array order, and the return value is the number of distinct identities.
  std::vector<map_record> r = {map_test_record(5, 0, 0), map_test_record(9, 0, 0), map_test_record(5, 0, 0),
                               map_test_record(5, 0, 0)};
  // One key per record, handed to map_number_records as its key buffer.
  std::vector<uint64_t> keys(r.size());
  EXPECT_EQ(map_number_records(r.data(), 4, keys.data()), 2);
  EXPECT_EQ(r[0].index_oldest, 1);
  EXPECT_EQ(r[2].index_oldest, 2);
  EXPECT_EQ(r[3].index_oldest, 3);
  EXPECT_EQ(r[0].index_newest, 3);
  EXPECT_EQ(r[2].index_newest, 2);
  EXPECT_EQ(r[3].index_newest, 1);
  EXPECT_EQ(r[1].index_oldest, 1);
  EXPECT_EQ(r[1].index_newest, 1);
}

// Against a naive count: a record's index from the oldest is one plus the
// earlier records of its identity; from the newest, one plus the later ones.
TEST(MapPositions, NumberingMatchesANaiveCount) {
  // A fixed seed makes every run draw the same identities, so a failure repeats.
  std::mt19937 rng(17);
  for (int32_t n : {0, 1, 2, 50, 1000}) {
    // Spread 1 gives every record identity 0, 7 and 1000 give many repeats, and 0xFFFFFFFF gives
    // mostly distinct identities.
    for (uint32_t spread : {1u, 7u, 1000u, 0xFFFFFFFFu}) {
      std::vector<map_record> r(n);
      for (map_record& x : r) x = map_test_record(static_cast<uint32_t>(rng() % spread), 0, 0);
      // With n + 1 entries the buffer has at least one element, also when n is 0.
      std::vector<uint64_t> keys(n + 1);
      const int32_t identities = map_number_records(r.data(), n, keys.data());
      std::vector<uint32_t> seen;
      for (int32_t i = 0; i < n; i++) {
        // Counts same-identity records before and after place i by a plain double loop, quadratic
        // but small enough at 1000 records.
        int32_t before = 0, after = 0;
        for (int32_t j = 0; j < n; j++) {
          before += j < i && r[j].identity == r[i].identity;
          after += j > i && r[j].identity == r[i].identity;
        }
        ASSERT_EQ(r[i].index_oldest, before + 1) << n << " " << spread << " " << i;
        ASSERT_EQ(r[i].index_newest, after + 1) << n << " " << spread << " " << i;
        // A record with none before it is its identity's first, so seen gets each identity once
        // and its size is what the numbering must return.
        if (before == 0) seen.push_back(r[i].identity);
      }
      EXPECT_EQ(identities, static_cast<int32_t>(seen.size()));
    }
  }
}

// ---------------------------------------------------------------------------
// History window

TEST(MapPositions, HistorySteps) {
  // h is the window in minutes; longer and shorter are the expected next steps from it.
  struct step_case {
    int32_t h, longer, shorter;
  };
  // The cases trace the bands: steps of 1 minute below 30, 5 from 30, 10 from 60, 15 from 120, 60
  // from 360, 1440 from 2880, 10080 from 40320. At a band edge longer takes the upper band's step
  // and shorter the lower one's (60 gives 70 and 55); from 524160, 52 weeks, longer gives 524161,
  // which stays put, and shorter from it or from all gives 524160.
  const step_case cases[] = {
      {0, 1, 1},           {1, 2, 1},           {2, 3, 1},          {29, 30, 28},       {30, 35, 29},
      {31, 36, 26},        {59, 64, 54},        {60, 70, 55},       {61, 71, 51},       {119, 129, 109},
      {120, 135, 110},     {121, 136, 106},     {359, 374, 344},    {360, 420, 345},    {361, 421, 301},
      {2879, 2939, 2819},  {2880, 4320, 2820},  {2881, 4321, 1441}, {40319, 41759, 38879}, {40320, 50400, 38880},
      {40321, 50401, 30241}, {524159, 534239, 514079}, {524160, 524161, 514080},
      {524161, 524161, 524160}, {map_history_all, map_history_all, 524160},
  };
  for (const step_case& c : cases) {
    EXPECT_EQ(map_history_step_longer(c.h), c.longer) << c.h;
    EXPECT_EQ(map_history_step_shorter(c.h), c.shorter) << c.h;
  }
  // 30 minutes are 1800 seconds before the given time.
  EXPECT_EQ(map_history_cut_off(1000000, 30), 1000000 - 1800);
  // 524160 minutes are 52 weeks of 7 x 1440 minutes; the product is formed in 64 bits.
  EXPECT_EQ(map_history_cut_off(1000000, 524160), 1000000 - int64_t{524160} * 60);
  EXPECT_EQ(map_history_cut_off(1000000, 524161), INT64_MIN) << "above 52 weeks: every record";
  EXPECT_EQ(map_history_cut_off(1000000, map_history_all), INT64_MIN);
}

// ---------------------------------------------------------------------------
// Whole logs

struct MapLog : ::testing::Test {
  map_test_dir dir;
  // Each test starts from the shared view state reset onto its own directory.
  void SetUp() override { map_test_reset(dir.path); }
  // Loaded on every call rather than kept in the fixture, so each helper reads the pointer as it
  // stands after the latest reload.
  map_store* store() { return map_view.store.load(); }
  int32_t count() { return store()->count.load(); }
  const map_record& rec(int32_t i) { return store()->records[i]; }
  // Linear search by identity and index from the oldest (1 is the first report); null when no such
  // record is in the store, which the tests use to check refused lines.
  const map_record* find(uint32_t identity, int32_t index_oldest = 1) {
    for (int32_t i = 0; i < count(); i++)
      if (rec(i).identity == identity && rec(i).index_oldest == index_oldest) return &rec(i);
    return nullptr;
  }
  // Gets the time of a date text through the parser itself, with identity 1 at 0 0, so expected
  // times use the same arithmetic as the records.
  int64_t at(const char* when) {
    map_record r{};
    EXPECT_EQ(map_parse_report((std::string(when) + " 1 0 0").c_str(), no_cut, &r), map_line_ok);
    return r.time;
  }
};

TEST_F(MapLog, EveryIdentityAndSpeedForm) {
  // 6 stations with 3 reports each give 18 records of 6 identities, one minute apart from 08:00.
  ASSERT_EQ(dir.writer({"--new", "--stations", "6", "--reports", "3", "--interval", "0", "--start",
                        "2024-05-17 08:00:00", "--step", "60"}),
            0);
  // Returns 1 when the store was read again and 0 when nothing changed, as the last check of this
  // test shows.
  EXPECT_EQ(map_reload_positions(), 1);
  EXPECT_EQ(count(), 18);
  EXPECT_EQ(store()->identities.load(), 6);
  struct station {
    uint32_t identity;
    int32_t is_address;
    int32_t speed;
    const char* text;
  };
  // Stations 0 and 3 have numbers and whole-knot speeds, 1 and 4 dotted addresses and km/h, 2 and
  // 5 names and no speed; 40000 / 1852 = 21.6 rounds to 22.
  const station stations[] = {
      {1000, 0, 22 * 1852, "1000"},               // 40 km/h in whole knots: 22
      {0x0A000001, 1, 50000, "10.0.0.1"},         // 50.0 km/h
      {name_identity("S00002"), 0, none, "S00002"},  // no speed
      {1003, 0, 38 * 1852, "1003"},               // 70 km/h: 37.8 knots, 38
      {0x0A000004, 1, 80000, "10.0.0.4"},
      {name_identity("S00005"), 0, none, "S00005"},
  };
  for (const station& s : stations) {
    // Report k of 3 is k - 1 minutes after the start, and with three reports its index from the
    // newest is 4 - k.
    for (int32_t k = 1; k <= 3; k++) {
      const map_record* r = find(s.identity, k);
      ASSERT_NE(r, nullptr) << s.text << " report " << k;
      EXPECT_EQ(r->is_address, s.is_address) << s.text;
      EXPECT_EQ(r->speed, s.speed) << s.text;
      EXPECT_EQ(r->index_newest, 4 - k) << s.text;
      EXPECT_EQ(r->minute, k - 1) << s.text;
      // Within 10000 hundred-thousandths, a tenth of a degree, of 51.5.
      EXPECT_NEAR(r->lat, 5150000, 10000) << s.text;
      char text[map_identity_text_max];
      map_identity_text(r->identity, r->is_address, text);
      EXPECT_STREQ(text, s.text);
    }
  }
  EXPECT_EQ(map_reload_positions(), 0) << "nothing changed";
}

TEST_F(MapLog, OddLinesAndUnicodeSpaces) {
  ASSERT_EQ(dir.writer({"--new", "--stations", "3", "--reports", "4", "--interval", "0", "--odd", "--unicode"}), 0);
  // The reload prints its summary on standard output, captured here to count the Unicode report.
  testing::internal::CaptureStdout();
  EXPECT_EQ(map_reload_positions(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // Three stations and the two readable odd lines in each of 4 rounds.
  EXPECT_EQ(count(), 4 * (3 + 2));
  // find takes index 1, the first report of the identity, enough to show the line was read.
  const map_record* ninety = find(7001);
  ASSERT_NE(ninety, nullptr);
  EXPECT_EQ(ninety->speed, 12000) << "course 90.5 makes the speed km/h";
  EXPECT_EQ(ninety->course, 90);
  const map_record* fastest = find(7007);
  ASSERT_NE(fastest, nullptr);
  EXPECT_EQ(fastest->speed, 400000);
  EXPECT_EQ(fastest->course, 359);
  // A kept report of these identities would have index 1, so a null from find means no report of
  // them is in the store.
  for (uint32_t refused : {7002u, 7003u, 7004u, 7005u, 7006u})
    EXPECT_EQ(find(refused), nullptr) << refused << " (7006 is the tail of an over-long line)";
  EXPECT_EQ(find(1000, 4)->index_newest, 1) << "lines with Unicode spaces are read";
  size_t reports = 0;
  // Counts every occurrence, searching on from one past the last hit.
  for (size_t p = out.find("Unicode spaces"); p != std::string::npos; p = out.find("Unicode spaces", p + 1)) reports++;
  EXPECT_EQ(reports, 1u) << "one report per reload: " << out;
  EXPECT_NE(out.find("12 Unicode spaces replaced in 6 lines"), std::string::npos) << out;
}

TEST_F(MapLog, AnUnfinishedLastLineWaitsForItsEnd) {
  // One station, three km/h reports, the last line written without its line feed.
  ASSERT_EQ(dir.writer({"--new", "--stations", "1", "--reports", "3", "--interval", "0", "--speeds", "kmh",
                        "--unterminated"}),
            0);
  EXPECT_EQ(map_reload_positions(), 1);
  EXPECT_EQ(count(), 2) << "the third line has no line feed yet";
  // With true the text is added to the end of the log, here only the line feed that ends the third
  // line.
  dir.write_log("\n", true);
  EXPECT_EQ(map_reload_positions(), 1);
  EXPECT_EQ(count(), 3);
}

// A writer that writes each line in two pieces: what stands before the
// second piece would read as a report with another course, speed or
// longitude. Every reading in between must hold only whole lines: each
// record read while writing is the record the finished log holds there.
TEST_F(MapLog, LinesWrittenInPiecesAreReadWhole) {
  // An empty log is in place before the writer starts, so early reloads find a file.
  dir.write_log("");
  const std::string writer = map_test_program("poslog_writer");
  // 3 stations x 15 reports give the 45 records of the finished log.
  std::vector<std::string> args = {writer, "--dir", dir.path, "--stations", "3", "--reports", "15", "--interval", "40",
                                   "--partial"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The writer runs beside this process, so reloads happen while lines are half written.
  ASSERT_EQ(posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  struct seen {
    uint32_t identity;
    int32_t lat, lon, speed, course;
    // Compares all five fields at once.
    bool operator==(const seen&) const = default;
  };
  std::vector<std::vector<seen>> readings;
  auto snapshot = [&] {
    std::vector<seen> now;
    for (int32_t i = 0; i < count(); i++) now.push_back({rec(i).identity, rec(i).lat, rec(i).lon, rec(i).speed, rec(i).course});
    return now;
  };
  int status = 0;
  // ended is set before the reload, so one more reload runs after the writer has exited; a reading
  // is kept only when the reload reports a change.
  for (bool ended = false; !ended;) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (map_reload_positions()) readings.push_back(snapshot());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A last reload after the loop, so the final snapshot holds the whole log.
  map_reload_positions();
  const std::vector<seen> final_log = snapshot();
  ASSERT_EQ(final_log.size(), 45u);
  // More than five changed readings means states in the middle of writing were seen.
  EXPECT_GT(readings.size(), 5u);
  for (const std::vector<seen>& r : readings) {
    ASSERT_LE(r.size(), final_log.size());
    // Each reading must be a prefix of the final log, record by record.
    for (size_t i = 0; i < r.size(); i++) ASSERT_TRUE(r[i] == final_log[i]) << "record " << i << " was read from half a line";
  }
}

// The same size and the same modification time to the nanosecond, but
// another file put in its place: still a change.
TEST_F(MapLog, ChangesAreSeenByTimeSizeAndIdentity) {
  dir.write_log("2024-05-17 08:15:00 1 1 1\n");
  EXPECT_EQ(map_reload_positions(), 1);
  struct stat first{};
  ASSERT_EQ(stat(dir.log().c_str(), &first), 0);

  const std::string other = dir.path + "/other";
  std::ofstream(other) << "2024-05-17 08:15:00 2 2 2\n";
  // The replacement gets the first file's access and modification times to the nanosecond, and the
  // same length, "2" for "1", so after the rename only the file itself differs.
  const timespec times[2] = {first.st_atim, first.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(rename(other.c_str(), dir.log().c_str()), 0);
  EXPECT_EQ(map_reload_positions(), 1) << "a file replaced under the same name";
  EXPECT_EQ(rec(0).identity, 2u);

  // Rewritten in place, same size, a later time within the same second.
  struct stat second{};
  ASSERT_EQ(stat(dir.log().c_str(), &second), 0);
  {
    // Opened for reading and writing, the file is not truncated: the new line overwrites the old
    // one byte for byte, keeping the size and the file.
    std::fstream f(dir.log(), std::ios::in | std::ios::out);
    f << "2024-05-17 08:15:00 3 3 3\n";
  }
  timespec later[2] = {second.st_atim, second.st_mtim};
  // One nanosecond more, wrapping within the second; the seconds stay as they were.
  later[1].tv_nsec = (later[1].tv_nsec + 1) % 1000000000;
  if (later[1].tv_nsec == 0) later[1].tv_nsec = 5;
  ASSERT_EQ(utimensat(AT_FDCWD, dir.log().c_str(), later, 0), 0);
  EXPECT_EQ(map_reload_positions(), 1) << "the time differs in its nanoseconds only";
  EXPECT_EQ(rec(0).identity, 3u);

  // With reading off an appended line is not read; turned back on, the reload takes both lines.
  map_view.reading.store(0);
  dir.write_log("2024-05-17 08:15:00 4 4 4\n", true);
  EXPECT_EQ(map_reload_positions(), 0) << "reading is off";
  map_view.reading.store(1);
  EXPECT_EQ(map_reload_positions(), 1);
  EXPECT_EQ(count(), 2);

  std::filesystem::remove(dir.log());
  EXPECT_EQ(map_reload_positions(), 0) << "no log: the store stays";
  EXPECT_EQ(count(), 2);
}

// 120,000 reports: the store keeps the newest 100,000 in log order, and the
// log, read to its end, is deleted.
TEST_F(MapLog, AFullStoreKeepsTheNewestReports) {
  // 3 stations x 40000 reports, one second per round, all with numeric identities and no speed.
  ASSERT_EQ(dir.writer({"--new", "--stations", "3", "--reports", "40000", "--interval", "0", "--start",
                        "2024-05-17 00:00:00", "--step", "1", "--speeds", "none", "--identities", "number"}),
            0);
  EXPECT_EQ(map_reload_positions(), 1);
  ASSERT_EQ(count(), map_store_records);
  EXPECT_FALSE(std::filesystem::exists(dir.log())) << "the writer starts a new log";
  // Report k (from 0) is station k % 3 of round k / 3; the first kept is 20,000.
  EXPECT_EQ(rec(0).identity, 1000u + 20000 % 3);
  EXPECT_EQ(rec(0).time, at("2024-05-17 00:00:00") + 20000 / 3);
  EXPECT_EQ(rec(count() - 1).identity, 1002u);
  EXPECT_EQ(rec(count() - 1).time, at("2024-05-17 00:00:00") + 39999);
  for (int32_t i = 1; i < count(); i++) ASSERT_LE(rec(i - 1).time, rec(i).time) << i;
  // Reports 20000 to 119999 are kept; identity 1002 owns those with k % 3 == 2, (119999 - 20000) /
  // 3 + 1 = 33334 of them, and rec(0) is its oldest kept, so the numbering counts kept records
  // only.
  EXPECT_EQ(rec(count() - 1).index_newest, 1);
  EXPECT_EQ(rec(0).index_oldest, 1);
  EXPECT_EQ(rec(0).index_newest, 33334);
  EXPECT_EQ(store()->oldest, rec(0).time);
}

TEST_F(MapLog, TheLogIsDeletedFrom99999Reports) {
  // 99998 and 99999 reports of one station; only at 99999 is the log gone after reading.
  for (int32_t reports : {99998, 99999}) {
    ASSERT_EQ(dir.writer({"--new", "--stations", "1", "--reports", std::to_string(reports), "--interval", "0",
                          "--start", "2024-05-17 00:00:00", "--speeds", "none"}),
              0);
    EXPECT_EQ(map_reload_positions(), 1);
    EXPECT_EQ(count(), reports);
    EXPECT_EQ(std::filesystem::exists(dir.log()), reports < 99999) << reports;
  }
}

TEST_F(MapLog, HistoryWindow) {
  ASSERT_EQ(dir.writer({"--new", "--stations", "1", "--reports", "60", "--interval", "0", "--start",
                        "2024-05-17 08:00:00", "--step", "60", "--speeds", "none"}),
            0);
  // The 60 reports run 08:00 to 08:59; at 09:00 a 30-minute window cuts at 08:30:00, and a report
  // at the cut-off is kept, so 30 remain.
  const int64_t nine = at("2024-05-17 09:00:00");
  map_view.history_minutes.store(30);
  EXPECT_EQ(map_reload_positions_at(nine), 1);
  EXPECT_EQ(count(), 30) << "08:30 to 08:59";
  EXPECT_EQ(rec(0).minute, 30);
  EXPECT_EQ(map_reload_positions_at(nine), 0) << "nothing aged out";
  // At 09:01 the cut-off moves to 08:31 and the 08:30 report drops, a change although the log is
  // the same.
  EXPECT_EQ(map_reload_positions_at(nine + 60), 1) << "the oldest aged out";
  EXPECT_EQ(count(), 29);

  map_view.history_minutes.store(map_history_top);
  // Now minus the top window is 09:10, after every report.
  EXPECT_EQ(map_reload_positions_at(nine + int64_t{map_history_top} * 60 + 600), 1);
  EXPECT_EQ(count(), 0) << "52 weeks and ten minutes later";
  // Above the top every record counts; force_reload makes the reload read the log again, and the
  // reload clears it.
  map_view.history_minutes.store(map_history_top + 1);
  map_view.force_reload.store(1);
  EXPECT_EQ(map_reload_positions_at(nine + int64_t{5000000} * 60), 1);
  EXPECT_EQ(count(), 60) << "above 52 weeks nothing is cut";
  EXPECT_EQ(map_view.force_reload.load(), 0);

  map_view.history_minutes.store(30);
  // From 30 the shorter step is 29; the step also sets force_reload.
  map_history_shorter();
  EXPECT_EQ(map_view.history_minutes.load(), 29);
  EXPECT_EQ(map_view.force_reload.load(), 1);
  EXPECT_EQ(map_reload_positions_at(nine), 1) << "a step forces a reload";
  EXPECT_EQ(count(), 29) << "08:31 to 08:59";
}

TEST_F(MapLog, SelectionOfStations) {
  // Identities 7, 5 and 9, with 7 reported twice.
  dir.write_log(
      "2024-05-17 08:00:00 7 1 1\n"
      "2024-05-17 08:00:00 5 1 1\n"
      "2024-05-17 08:00:00 9 1 1\n"
      "2024-05-17 08:01:00 7 1 1\n");
  ASSERT_EQ(map_reload_positions(), 1);
  map_view.selected.store(7);
  // selected_count becomes the number of reports of the selected identity.
  map_count_selected();
  EXPECT_EQ(map_view.selected_count.load(), 2);
  // Next moves to the next larger identity in the store, 7 to 9, and recounts.
  map_select_next_identity();
  EXPECT_EQ(map_view.selected.load(), 9u);
  EXPECT_EQ(map_view.selected_count.load(), 1);
  map_select_next_identity();
  EXPECT_EQ(map_view.selected.load(), 9u) << "nothing after the largest";
  // Twice back from 9: first 7, then 5.
  map_select_prev_identity();
  map_select_prev_identity();
  EXPECT_EQ(map_view.selected.load(), 5u);
  map_select_prev_identity();
  EXPECT_EQ(map_view.selected.load(), 5u) << "nothing before the smallest";
  map_view.selected.store(0);
  map_select_prev_identity();
  EXPECT_EQ(map_view.selected.load(), 5u) << "with nothing selected, previous is next";

  map_view.selected.store(7);
  map_count_selected();
  // A third report of 7 is appended.
  dir.write_log("2024-05-17 08:02:00 7 1 1\n", true);
  ASSERT_EQ(map_reload_positions(), 1);
  EXPECT_EQ(map_view.selected_count.load(), 3) << "recounted at each reload";

  // With show_all off and max_index 1, one of the five records is expected to be shown.
  map_view.show_all.store(0);
  map_view.max_index.store(1);
  map_geo_bounds b;
  map_bounds_reset(&b);
  // The bounds take in at least one position.
  map_positions_fit_bounds(&b);
  EXPECT_FALSE(map_bounds_empty(&b));
  int32_t shown = 0;
  for (int32_t i = 0; i < count(); i++) shown += map_record_shown(&rec(i));
  EXPECT_EQ(shown, 1) << "the latest report of the selected station";
}

TEST_F(MapLog, ADistinctStationForEachReport) {
  // 100000 stations with one report each.
  ASSERT_EQ(dir.writer({"--new", "--stations", "100000", "--reports", "1", "--interval", "0", "--distinct"}), 0);
  EXPECT_EQ(map_reload_positions(), 1);
  EXPECT_EQ(count(), 100000);
  // The store is exactly full with one identity per record, and the log, read to its end, is gone.
  EXPECT_EQ(store()->identities.load(), 100000);
  EXPECT_FALSE(std::filesystem::exists(dir.log()));
}

// ---------------------------------------------------------------------------
// From a satellite receiver's sentences

// World pixel of a position by the projection's formula, in doubles.
double world_x(double lon, int32_t zoom) { return (lon + 180.0) / 360.0 * 256.0 * std::ldexp(1.0, zoom); }
// y grows southward: at the equator tan 0 + 1 / cos 0 = 1 and log 1 = 0, so latitude 0 lands at
// 128 x 2^zoom, half the world's height; at zoom 0 the world is 256 pixels across.
double world_y(double lat, int32_t zoom) {
  const double phi = lat * M_PI / 180.0;
  return (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / M_PI) / 2.0 * 256.0 * std::ldexp(1.0, zoom);
}

TEST_F(MapLog, ARecordedDriveThroughTheNmeaConverter) {
  std::string out;
  // The converter turns the recorded sentences into position log lines under the name car1, read
  // back as CAR1.
  ASSERT_EQ(map_test_run({map_test_program("poslog"), "--dir", dir.path, "--id", "car1",
                          std::string(RX_TEST_SRC_DIR) + "/tests/fixtures/nmea/drive.nmea"},
                         &out),
            0)
      << out;
  EXPECT_NE(out.find("18 reports"), std::string::npos) << "20 fixes, one void, one damaged: " << out;
  EXPECT_NE(out.find("1 bad checksums"), std::string::npos) << out;
  ASSERT_EQ(map_reload_positions(), 1);
  ASSERT_EQ(count(), 18);
  char name[map_identity_text_max];
  map_identity_text(rec(0).identity, rec(0).is_address, name);
  EXPECT_STREQ(name, "CAR1");
  // 47 + 22.6140 / 60 = 47.37690 degrees, stored as 4737690; likewise 8 + 32.5020 / 60 = 8.54170,
  // stored as 854170.
  EXPECT_EQ(rec(0).lat, 4737690) << "47 deg 22.6140 min";
  EXPECT_EQ(rec(0).lon, 854170) << "8 deg 32.5020 min";
  EXPECT_EQ(rec(0).speed, 32 * 1852) << "32.4 knots in whole knots";
  EXPECT_EQ(rec(0).course, 79);
  EXPECT_EQ(rec(count() - 1).speed, 0) << "standing at the end";

  // Drawn where the projection puts the last fix.
  map_test_surface(400, 300, 0x808080);
  const map_record& last = rec(count() - 1);
  // Zoom 16, which the expected pixel uses as well.
  map_viewport v{16, 0, 0, 400, 300};
  map_centre_on(&v, 4737700, 854300);
  map_view_set(&v);
  map_draw_overlay();
  const double lat = last.lat / 1e5, lon = last.lon / 1e5;
  // The window centre is 200, 150; a position lands there plus its floored world pixel minus the
  // viewport's centre pixel.
  const int32_t x = static_cast<int32_t>(200 + std::floor(world_x(lon, 16)) - v.centre_x);
  const int32_t y = static_cast<int32_t>(150 + std::floor(world_y(lat, 16)) - v.centre_y);
  EXPECT_EQ(last.window_x, x);
  EXPECT_EQ(last.window_y, y);
  EXPECT_EQ(map_test_pixel(x, y), map_colour_latest) << "the latest fix is a yellow dot";
}

}  // namespace
