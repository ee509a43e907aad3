// Shared set-up of the first map viewer's tests: a fresh map_view with the
// viewer's start values, a directory of its own for the position log, the
// position-log writer and other programs run to their end, and the headless
// map surface with the label font.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapview/map_commands.h"
#include "mapview/map_overlay.h"
#include "mapview/map_positions.h"
#include "mapview/map_spine.h"
#include "mapview/map_view.h"
#include "mapview/map_viewer_a.h"
#include "runtime/draw.h"
#include "runtime/win.h"

extern char** environ;

inline std::string map_test_program(const char* name) { return std::string(RX_TEST_BIN_DIR) + "/bin/" + name; }

// Runs a program to its end with its output in out (standard output and
// error together); returns its exit code.
inline int map_test_run(const std::vector<std::string>& args, std::string* out = nullptr,
                        const std::string& input = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char path[] = "/tmp/map_test_outXXXXXX";
  const int fd = mkstemp(path);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  close(fd);
  if (out != nullptr) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
  }
  unlink(path);
  if (rc != 0) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

// A directory of the test's own, removed at the end.
struct map_test_dir {
  std::string path;
  map_test_dir() {
    static int counter = 0;
    path = (std::filesystem::temp_directory_path() /
            ("map_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
               .string();
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~map_test_dir() { std::filesystem::remove_all(path); }
  std::string log() const { return path + "/positions.log"; }
  void write_log(const std::string& text, bool append = false) const {
    std::ofstream(log(), append ? std::ios::app : std::ios::trunc) << text;
  }
  // The position-log writer with these options, into this directory.
  int writer(std::vector<std::string> options) const {
    options.insert(options.begin(), {map_test_program("poslog_writer"), "--dir", path});
    return map_test_run(options);
  }
};

// The first viewer's start values over empty stores, the log in dir.
inline void map_test_reset(const std::string& dir) {
  map_view.viewer = &map_viewer_a;
  map_view_start_values();
  map_default_sources();
  map_positions_init();
  for (map_store* s : {map_view.store.load(), map_view.spare}) {
    s->count.store(0);
    s->identities.store(0);
    s->oldest = INT64_MAX;
  }
  map_view.log_stamp = map_file_stamp{};
  map_view.quit.store(0);
  map_view.status_dirty.store(0);
  map_view.dragging = 0;
  ASSERT_TRUE(map_build_log_path(dir.c_str(), map_view.log_path));
}

// The map surface, headless, of the given size and cleared to colour, with
// the label font and its glyph cache (made once).
inline void map_test_surface(int32_t width, int32_t height, uint32_t colour = 0xFFFFFF, int32_t font_height = 15) {
  win_surface* s = &map_view.surface;
  if (s->thread_state.load() != win_headless) {
    s->width.store(width);
    s->height.store(height);
    ASSERT_EQ(win_open_headless(s), 0);
  } else if (s->width.load() != width || s->height.load() != height) {
    ASSERT_EQ(win_resize(s, width, height), 0);
  }
  if (map_view.label_font.height != font_height || map_view.label_font.handle == nullptr) {
    win_font_free(s, &map_view.label_font);
    ASSERT_EQ(win_font_create(s, &map_view.label_font, "DejaVu Sans", font_height, 400, 0, 0), 0);
    map_build_glyph_cache(&map_view.label_font);
    map_view.font_height = font_height;
  }
  if (map_view.tile_font.handle == nullptr) {
    ASSERT_EQ(win_font_create(s, &map_view.tile_font, "DejaVu Sans", 15, 400, 0, 0), 0);
  }
  s->corner_steps.store(font_height);
  win_clear(s, static_cast<int32_t>(colour), 0);
}

inline uint32_t map_test_pixel(int32_t x, int32_t y) { return win_get_pixel(&map_view.surface, x, y) & 0xFFFFFF; }

// One record with everything given.
inline map_record map_test_record(uint32_t identity, int32_t lat, int32_t lon, int32_t speed = map_speed_none,
                                  int32_t course = map_speed_none) {
  map_record r{};
  r.year = 2024;
  r.month = 5;
  r.day = 17;
  r.hour = 8;
  r.minute = 15;
  r.second = 0;
  r.identity = identity;
  r.lat = lat;
  r.lon = lon;
  r.speed = speed;
  r.course = course;
  r.index_oldest = r.index_newest = 1;
  r.window_x = r.window_y = map_not_drawn;
  r.time = map_seconds(2024, 5, 17, 8, 15, 0);
  return r;
}

// Puts records into the shown store, numbered.
inline void map_test_store(const std::vector<map_record>& records) {
  map_store* s = map_view.store.load();
  for (size_t i = 0; i < records.size(); i++) s->records[i] = records[i];
  static std::vector<uint64_t> keys(map_store_records);
  s->identities.store(map_number_records(s->records, static_cast<int32_t>(records.size()), keys.data()));
  s->count.store(static_cast<int32_t>(records.size()));
}
