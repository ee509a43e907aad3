// The tile pipeline with its real stores: the memory cache, pack entries
// and rows as the slots pass them on, tiles made from each ancestor quarter,
// an MBTiles file, and downloads from a loopback tile server (two lists
// asking for one tile, failed and silent downloads, a tile downloaded in
// one run found on disk in the next, scrolling while the workers download).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mapview/map_settings.h"
#include "mapview/map_tiles.h"
#include "mapview/tile_decode.h"
#include "mapview/tile_fetch.h"
#include "mapview/tile_store.h"
#include "runtime/thr.h"
#include "tests/library_leaks.h"
#include "tests/map_test.h"
#include "tests/mbtiles_file.h"
#include "tests/tile_images.h"
#include "tests/tile_server.h"

namespace {

using namespace tile_images;
using namespace tile_server;
namespace stdfs = std::filesystem;

// The colour the loopback server gives tile (z, x, y).
uint32_t served_colour(int z, int x, int y) { return (static_cast<uint32_t>(z * 977 + x * 131 + y * 17) * 2654435761u >> 8) & 0xFFFFFF; }

// Answers /tiles/z/x/y.png with that tile's colour.
reply_plan serve_tile(const std::string& request) {
  int z = 0, x = 0, y = 0;
  if (sscanf(request.c_str(), "GET /tiles/%d/%d/%d.png", &z, &x, &y) != 3) return reply_plan{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}};
  return reply_plan{{reply_200(one_colour_image(served_colour(z, x, y)))}};
}

void write_file(const std::string& path, const bytes& b) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct MapTiles : ::testing::Test {
  map_test_dir dir;
  picture pic = picture(map_tile_pixels);
  void SetUp() override {
    map_test_reset(dir.path);
    map_test_surface(100, 100, 0x123456);
    map_tile_cache_clear();
    strcpy(map_view.tile_dir, (dir.path + "/tiles").c_str());
    map_view.tile_url[0] = 0;
    map_view.mbtiles_path[0] = 0;
    map_view.fetch_deadline_ms = 20000;
    map_view.tile_count.store(0);
  }
  void TearDown() override {
    map_tiles_close();
    map_default_sources();
  }
  // The stores of the tile directory, the server at port (0: none that answers).
  void open(int port) {
    const std::string url = port != 0 ? http_url(port) : "http://127.0.0.1:1/tiles/{z}/{x}/{y}.png";
    strcpy(map_view.tile_url, url.c_str());
    map_tiles_open("mapview_test");
  }
  std::string tile_file(int z, int x, int y) const {
    return dir.path + "/tiles/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
  }
  // A 100 x 100 view inside tile (z, x, y), so the list holds that tile alone.
  void view_inside(int z, int x, int y) {
    map_view.zoom.store(z);
    map_view.centre_x.store(x * 256 + 128);
    map_view.centre_y.store(y * 256 + 128);
    map_build_tile_list();
  }
  int32_t slot_of(int z, int x, int y) {
    for (int32_t i = 0; i < map_view.tile_count.load(); i++) {
      const map_tile_slot& t = map_view.tiles[i];
      if (t.state.load() != map_tile_empty && t.zoom == z && t.column == x && t.row == y) return i;
    }
    return -1;
  }
  int32_t state(int z, int x, int y) { return map_view.tiles[slot_of(z, x, y)].state.load(); }
  void local_passes() {
    map_memory_tile_pass(pic.data());
    map_pack_tile_pass(pic.data());
    map_file_tile_pass(pic.data());
  }
  // The centre pixel of the window: inside the one listed tile.
  uint32_t shown() { return map_test_pixel(50, 50); }
};

TEST_F(MapTiles, TheCacheKeepsTheLatestStoresAndNeverZoomZero) {
  picture in(map_tile_pixels), out(map_tile_pixels);
  EXPECT_EQ(map_tile_cache_get(3, 1, 1, out.data()), 1) << "empty";
  map_fill_tile(in.data(), 0x111111);
  map_tile_cache_put(0, 0, 0, in.data());
  EXPECT_EQ(map_tile_cache_get(0, 0, 0, out.data()), 1) << "zoom 0 is never kept";
  for (int i = 0; i < map_tile_cache_entries; i++) {
    map_fill_tile(in.data(), static_cast<uint32_t>(i + 1));
    map_tile_cache_put(5, i, 7, in.data());
  }
  map_fill_tile(in.data(), 0xEEEEEE);
  map_tile_cache_put(5, 0, 7, in.data());  // refreshed: its picture stays
  map_tile_cache_put(6, 1, 1, in.data());  // replaces the oldest, (5, 1, 7)
  EXPECT_EQ(map_tile_cache_get(5, 1, 7, out.data()), 1);
  ASSERT_EQ(map_tile_cache_get(5, 0, 7, out.data()), 0);
  EXPECT_EQ(out[1000], 1u) << "a refresh keeps the first picture";
  ASSERT_EQ(map_tile_cache_get(6, 1, 1, out.data()), 0);
  EXPECT_EQ(out[65535], 0xEEEEEEu);
  ASSERT_EQ(map_tile_cache_get(5, 31, 7, out.data()), 0);
  EXPECT_EQ(out[0], 32u);
}

// A viewer's own cache size (the station map keeps 512): as many tiles as
// asked stay, the next replaces the oldest; a new size starts empty.
TEST_F(MapTiles, TheCacheHoldsAsManyTilesAsTheViewerAsks) {
  constexpr int32_t entries = 40;
  picture in(map_tile_pixels), out(map_tile_pixels);
  map_fill_tile(in.data(), 0x222222);
  map_tile_cache_put(4, 1, 1, in.data());
  map_tile_cache_size(entries);
  EXPECT_EQ(map_tile_cache_capacity(), entries);
  EXPECT_EQ(map_tile_cache_get(4, 1, 1, out.data()), 1) << "a new size starts empty";
  for (int i = 0; i < entries; i++) map_tile_cache_put(9, i, 3, in.data());
  for (int i = 0; i < entries; i++) EXPECT_EQ(map_tile_cache_get(9, i, 3, out.data()), 0) << i;
  map_tile_cache_put(9, entries, 3, in.data());
  EXPECT_EQ(map_tile_cache_get(9, 0, 3, out.data()), 1) << "the oldest gave way";
  EXPECT_EQ(map_tile_cache_get(9, entries, 3, out.data()), 0);
  map_tile_cache_size(map_tile_cache_entries);
  EXPECT_EQ(map_tile_cache_get(9, entries, 3, out.data()), 1);
}

// Pack index entries as the pack thread meets them: a one-colour entry is
// drawn with no data file at all; rows before the first or past the last
// entry, and empty entries, go on to the file thread.
TEST_F(MapTiles, PackEntriesAndRowsOutsideTheIndex) {
  stdfs::create_directories(map_view.tile_dir);
  map_pack_writer w{};
  ASSERT_EQ(map_pack_create(&w, map_view.tile_dir, 4, 3, 5), 0);
  ASSERT_EQ(map_pack_add_colour(&w, 5, 0xFF0000), 0);
  ASSERT_EQ(map_pack_add_colour(&w, 7, 0x00AA00), 0);
  ASSERT_EQ(map_pack_close(&w), 0);
  char data[map_tile_path_max];
  ASSERT_TRUE(map_pack_path(data, map_view.tile_dir, 4, 3, map_pack_data));
  stdfs::remove(data);
  open(0);
  struct pack_case {
    int row;
    int32_t state;
    uint32_t colour;
  };
  for (const pack_case& c : {pack_case{5, map_tile_drawn, 0xFF0000}, pack_case{7, map_tile_drawn, 0x00AA00},
                             pack_case{4, map_tile_want_file, 0}, pack_case{6, map_tile_want_file, 0},
                             pack_case{8, map_tile_want_file, 0}, pack_case{15, map_tile_want_file, 0}}) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    view_inside(4, 3, c.row);
    map_memory_tile_pass(pic.data());
    map_pack_tile_pass(pic.data());
    EXPECT_EQ(state(4, 3, c.row), c.state);
    if (c.state == map_tile_drawn) {
      EXPECT_EQ(shown(), c.colour);
    }
    map_view.tile_count.store(0);
  }
}

// A zoom-3 tile with nothing of its own is its ancestor's covering part
// enlarged 2, 4 or 8 times, whichever store holds the ancestor. The
// reference reads the ancestor's pixel for each pixel directly.
TEST_F(MapTiles, TilesAreMadeFromEachAncestorQuarter) {
  image_plan plan;
  plan.fill = content_noise;
  const made_image large = make_image(plan);  // above 65,536 bytes: a single file may be
  ASSERT_GT(large.file.size(), 65536u);
  plan.depth = 4;
  plan.entries = 16;
  const made_image small = make_image(plan);  // fits a pack record
  struct ancestor_case {
    const char* store;
    int up;           // zoom levels above the tile
    int column, row;  // of the ancestor
    const made_image& image;
  };
  const ancestor_case cases[] = {
      {"single file", 1, 1, 2, large}, {"pack", 2, 1, 0, small}, {"mbtiles", 3, 0, 0, small}};
  for (const ancestor_case& c : cases) {
    SCOPED_TRACE(c.store);
    const made_image& ancestor = c.image;
    stdfs::remove_all(map_view.tile_dir);
    stdfs::create_directories(map_view.tile_dir);
    map_view.mbtiles_path[0] = 0;
    const int z = 3 - c.up;
    if (std::string(c.store) == "single file") {
      write_file(tile_file(z, c.column, c.row), ancestor.file);
    } else if (std::string(c.store) == "pack") {
      map_pack_writer w{};
      ASSERT_EQ(map_pack_create(&w, map_view.tile_dir, z, c.column, c.row), 0);
      ASSERT_EQ(map_pack_add_record(&w, c.row, ancestor.file.data() + 33, static_cast<uint32_t>(ancestor.file.size() - 33)),
                0);
      ASSERT_EQ(map_pack_close(&w), 0);
    } else {
      const std::string path = dir.path + "/tiles/world.mbtiles";
      mbtiles_file::make_mbtiles(path, {{0, 0, 0, ancestor.file}});
      strcpy(map_view.mbtiles_path, path.c_str());
    }
    open(0);
    const int span = 1 << c.up;
    for (int x = c.column * span; x < (c.column + 1) * span; x++) {
      for (int y = c.row * span; y < (c.row + 1) * span; y++) {
        map_synth_tile(3, x, y, pic.data());
        int wrong = 0;
        for (int py = 0; py < 256; py++)
          for (int px = 0; px < 256; px++) {
            const int ax = ((x - c.column * span) * 256 + px) / span, ay = ((y - c.row * span) * 256 + py) / span;
            wrong += pic[py * 256 + px] != ancestor.expected[ay * 256 + ax];
          }
        EXPECT_EQ(wrong, 0) << "tile 3/" << x << "/" << y;
      }
    }
  }
  stdfs::remove_all(map_view.tile_dir);
  map_view.mbtiles_path[0] = 0;
  open(0);
  map_synth_tile(3, 5, 5, pic.data());
  EXPECT_EQ(pic[12345], map_synth_colour) << "no ancestor at all";
}

TEST_F(MapTiles, AnMbtilesFileServesTilesBeforeADownload) {
  loopback_server server(serve_tile);
  const std::string path = dir.path + "/area.mbtiles";
  mbtiles_file::make_mbtiles(path, {{6, 20, (1 << 6) - 1 - 30, one_colour_image(0x3366CC)}});
  strcpy(map_view.mbtiles_path, path.c_str());
  open(server.port());
  view_inside(6, 20, 30);
  local_passes();
  EXPECT_EQ(state(6, 20, 30), map_tile_drawn);
  EXPECT_EQ(shown(), 0x3366CCu);
  EXPECT_EQ(server.connections(), 0);
}

// A downloaded tile is stored, and the next run (a new cache and client)
// finds it on disk without the server; also a tile above 65,536 bytes,
// which still fits the download's buffer.
TEST_F(MapTiles, ADownloadedTileShowsFromItsFileInTheNextRun) {
  image_plan plan;
  plan.fill = content_noise;
  const made_image large = make_image(plan);
  ASSERT_GT(large.file.size(), 65536u);
  const loopback_server::responder serve_large = [&](const std::string& request) {
    return request.find("/5/10/12.png") != std::string::npos ? reply_plan{{reply_200(large.file)}}
                                                              : serve_tile(request);
  };
  // Pixel (50, 50) of the window inside tile (5, 10, 12), without its frame.
  const auto expected = [&] {
    const map_tile_slot& t = map_view.tiles[slot_of(5, 10, 12)];
    return large.expected[(50 - t.window_y) * 256 + (50 - t.window_x)];
  };
  std::vector<uint8_t> area(map_fetch_buffer_size);
  {
    loopback_server server(serve_large);
    open(server.port());
    view_inside(5, 10, 12);
    local_passes();
    ASSERT_EQ(state(5, 10, 12), map_tile_want_fetch);
    while (map_download_pass(pic.data(), area.data())) {
    }
    EXPECT_EQ(state(5, 10, 12), map_tile_drawn);
    EXPECT_EQ(shown(), expected());
    EXPECT_TRUE(stdfs::exists(tile_file(5, 10, 12)));
    EXPECT_EQ(map_view.downloaded.load(), server.connections()) << "every tile fetched was stored";
  }
  map_tile_cache_clear();
  loopback_server server(serve_large);
  open(server.port());
  view_inside(5, 10, 12);
  local_passes();
  EXPECT_EQ(state(5, 10, 12), map_tile_drawn) << "found by the file thread";
  EXPECT_EQ(shown(), expected());
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(MapTiles, AFreshTileHasAGreenFrameItsCachedCopyNone) {
  loopback_server server(serve_tile);
  open(server.port());
  std::vector<uint8_t> area(map_fetch_buffer_size);
  // A window onto the tile's top-left corner: the frame shows at (28, 28).
  map_view.zoom.store(5);
  map_view.centre_x.store(10 * 256 + 22);
  map_view.centre_y.store(12 * 256 + 22);
  map_build_tile_list();
  const uint32_t c = served_colour(5, 10, 12);
  int connections = 0;
  for (int pass = 0; pass < 2; pass++) {
    local_passes();
    while (map_download_pass(pic.data(), area.data())) {
    }
    const int32_t i = slot_of(5, 10, 12);
    ASSERT_GE(i, 0);
    ASSERT_EQ(map_view.tiles[i].state.load(), map_tile_drawn);
    const int32_t x0 = map_view.tiles[i].window_x, y0 = map_view.tiles[i].window_y;
    EXPECT_EQ(map_test_pixel(x0, y0 + 50), pass == 0 ? (c | map_fresh_border) : c) << "pass " << pass;
    EXPECT_EQ(map_test_pixel(x0 + 1, y0 + 50), c);
    if (pass == 0) connections = server.connections();
    map_view.tile_count.store(0);
    map_build_tile_list();
  }
  EXPECT_EQ(server.connections(), connections) << "the second list took its tiles from memory";
}

// Two lists ask for the same tile: the first list's download still runs
// when the view moves on and back, so the second list's slot waits for it
// (state 1) instead of fetching again. What the first download brings
// decides what the waiting slot shows; it never keeps a hole.
TEST_F(MapTiles, TwoListsAskingForOneTileFetchItOnce) {
  struct shared_case {
    const char* what;
    bool success;
  };
  for (const shared_case& c : {shared_case{"the tile arrives", true}, shared_case{"the download fails", false}}) {
    SCOPED_TRACE(c.what);
    map_tile_cache_clear();
    stdfs::remove_all(map_view.tile_dir);
    write_file(tile_file(4, 5, 6), one_colour_image(0x445566));  // the ancestor
    std::atomic<bool> answer{false};
    loopback_server server([&](const std::string& request) {
      while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return c.success ? serve_tile(request) : reply_plan{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}};
    });
    open(server.port());
    view_inside(5, 10, 12);
    local_passes();
    picture first(map_tile_pixels);
    std::vector<uint8_t> area1(map_fetch_buffer_size), area2(map_fetch_buffer_size);
    std::thread download([&] { map_download_pass(first.data(), area1.data()); });
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    map_cancel_pending_tiles();
    ASSERT_EQ(map_tiles_settled(), 1);
    view_inside(5, 10, 12);
    local_passes();
    ASSERT_EQ(state(5, 10, 12), map_tile_want_fetch);
    EXPECT_EQ(map_download_pass(pic.data(), area2.data()), 1);
    EXPECT_EQ(state(5, 10, 12), map_tile_wait);
    map_memory_tile_pass(pic.data());
    EXPECT_EQ(state(5, 10, 12), map_tile_wait) << "still in flight";
    answer = true;
    download.join();
    EXPECT_EQ(shown(), 0xFFFFFFu) << "the first list's download does not draw into the second list";
    for (int i = 0; i < 3 && state(5, 10, 12) != map_tile_drawn; i++) {
      local_passes();
      map_download_pass(pic.data(), area2.data());
    }
    EXPECT_EQ(state(5, 10, 12), map_tile_drawn);
    EXPECT_EQ(shown(), c.success ? served_colour(5, 10, 12) : 0x445566u);
    int asked = 0;
    for (const std::string& r : server.requests()) asked += r.find("/5/10/12.png") != std::string::npos;
    EXPECT_EQ(asked, 1);
    map_cancel_pending_tiles();
    map_view.tile_count.store(0);
  }
}

// Downloads that bring no tile end in the ancestor: a reply without the
// success status, and a server that never answers, cut short by the
// deadline line of the settings file.
TEST_F(MapTiles, NoTileFromTheServerShowsTheAncestor) {
  std::ofstream(dir.path + "/settings.ini") << "0 0\n300 300\n15\n2\n512 512\ntiles\nlogs\nkm/h\nall\n\n\n0.3 ; deadline\n";
  map_settings s;
  map_settings_read((dir.path + "/settings.ini").c_str(), &s);
  EXPECT_EQ(s.tiles.deadline_ms, 300u);
  write_file(tile_file(3, 2, 3), one_colour_image(0x0A0B0C));
  struct failure_case {
    const char* what;
    reply_plan reply;
  };
  const failure_case cases[] = {
      {"no success status", {{"HTTP/1.1 500 Oops\r\nContent-Length: 5\r\n\r\nerror"}}},
      {"a silent server", {{}, true}},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    loopback_server server(always(c.reply));
    map_view.fetch_deadline_ms = s.tiles.deadline_ms;
    open(server.port());
    view_inside(4, 5, 6);
    local_passes();
    std::vector<uint8_t> area(map_fetch_buffer_size);
    EXPECT_EQ(map_download_pass(pic.data(), area.data()), 1);
    EXPECT_EQ(state(4, 5, 6), map_tile_drawn);
    EXPECT_EQ(shown(), 0x0A0B0Cu);
    EXPECT_FALSE(stdfs::exists(tile_file(4, 5, 6))) << "nothing stored";
    map_view.tile_count.store(0);
  }
}

// The eight workers against a slow server: the view moves while downloads
// run, as the main loop does it, and every list comes to rest with its
// tiles; quitting during a download ends every worker.
TEST_F(MapTiles, ScrollingWhileDownloadsRun) {
  map_test_surface(400, 300, 0x123456);
  loopback_server server([](const std::string& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return serve_tile(request);
  });
  open(server.port());
  map_view.zoom.store(4);
  map_view.centre_y.store(6 * 256);
  map_start_threads();
  for (int step = 0; step < 4; step++) {
    map_view.centre_x.store((3 + step) * 256 + 40);
    map_cancel_pending_tiles();
    while (!map_tiles_settled()) {
      thr_sleep_ms(5);
      map_cancel_pending_tiles();
    }
    map_build_tile_list();
    thr_sleep_ms(step * 20);
  }
  for (int i = 0; i < 2000 && !map_tiles_settled(); i++) thr_sleep_ms(10);
  ASSERT_EQ(map_tiles_settled(), 1);
  // The last view: world x from 6 * 256 + 40 - 200; tile (4, 5, 5) covers
  // the top-left of the window, tile (4, 6, 6) its centre.
  EXPECT_EQ(map_test_pixel(200, 200) & ~map_fresh_border, served_colour(4, 6, 6) & ~map_fresh_border);
  EXPECT_EQ(map_test_pixel(100, 100) & ~map_fresh_border, served_colour(4, 5, 5) & ~map_fresh_border);
  for (int32_t i = 0; i < map_view.tile_count.load(); i++) {
    const int32_t st = map_view.tiles[i].state.load();
    EXPECT_TRUE(st == map_tile_empty || st == map_tile_shown) << "slot " << i << " state " << st;
  }
  map_view.quit.store(1);
  for (thr_handle& h : map_view.threads)
    while (thr_running(&h)) thr_sleep_ms(10);
  map_view.quit.store(0);
  EXPECT_EQ(map_view.workers.load(), 0);
}

// A server that holds every reply and a deadline far beyond the test's own
// time limit: the download threads end at the quit flag, or this test
// never ends.
TEST_F(MapTiles, QuittingDuringADownloadEndsEveryWorker) {
  loopback_server silent(always(reply_plan{{}, true}));
  map_view.fetch_deadline_ms = map_deadline_max_ms;
  open(silent.port());
  view_inside(5, 10, 12);
  map_start_threads();
  while (silent.requests().empty()) thr_sleep_ms(5);
  map_view.quit.store(1);
  for (thr_handle& h : map_view.threads)
    while (thr_running(&h)) thr_sleep_ms(10);
  map_view.quit.store(0);
  EXPECT_EQ(map_view.workers.load(), 0);
}

}  // namespace
