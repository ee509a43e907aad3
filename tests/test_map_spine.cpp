// The spine without a window: the tile list's slots moved through every
// worker's pass on a headless surface, downloads whose slot was cancelled or
// reused meanwhile, the redraw of a list without tiles, and the eight
// workers started, counted in, turning the slots to shown and ending.
#include "runtime/thr.h"
#include "tests/library_leaks.h"
#include "tests/map_test.h"

namespace {

constexpr int32_t W = 400, H = 300;

struct MapSpine : ::testing::Test {
  map_test_dir dir;
  std::vector<uint32_t> picture = std::vector<uint32_t>(map_tile_pixels);
  int32_t drawn_generation = 0;
  void SetUp() override {
    map_test_reset(dir.path);
    map_test_surface(W, H, 0x123456);
    map_view.zoom.store(2);
    map_view.centre_x.store(512);
    map_view.centre_y.store(512);
    map_view.tile_count.store(0);
    drawn_generation = map_view.generation.load();
  }
  std::vector<int32_t> states() {
    std::vector<int32_t> s;
    for (int32_t i = 0; i < map_view.tile_count.load(); i++) s.push_back(map_view.tiles[i].state.load());
    return s;
  }
  int32_t listed() {
    int32_t n = 0;
    for (int32_t st : states()) n += st != map_tile_empty;
    return n;
  }
  bool all(int32_t state) {
    for (int32_t st : states())
      if (st != map_tile_empty && st != state) return false;
    return true;
  }
};

TEST_F(MapSpine, ASlotThroughEveryWorker) {
  map_build_tile_list();
  EXPECT_EQ(map_view.tile_count.load(), 9) << "(400 / 256 + 2) x (300 / 256 + 2)";
  EXPECT_EQ(listed(), 9) << "world 312..711 x 362..661 sampled every 256 pixels up to 512 x 512 from the corner";
  EXPECT_EQ(map_test_pixel(10, 10), 0xFFFFFFu) << "the list starts on white";
  EXPECT_TRUE(all(map_tile_new));
  EXPECT_EQ(map_tiles_settled(), 0);
  EXPECT_EQ(map_redraw_pass(&drawn_generation), 0) << "not while tiles wait for local sources";
  EXPECT_EQ(map_memory_tile_pass(picture.data()), 1);
  EXPECT_TRUE(all(map_tile_want_pack)) << "no memory cache yet";
  EXPECT_EQ(map_pack_tile_pass(picture.data()), 1);
  EXPECT_TRUE(all(map_tile_want_file));
  EXPECT_EQ(map_file_tile_pass(picture.data()), 1);
  EXPECT_TRUE(all(map_tile_want_fetch));
  EXPECT_EQ(map_file_tile_pass(picture.data()), 0) << "nothing left for the file thread";
  for (int32_t i = 0; i < 9; i++) EXPECT_EQ(map_download_pass(picture.data(), nullptr), 1);
  EXPECT_EQ(map_download_pass(picture.data(), nullptr), 0);
  EXPECT_TRUE(all(map_tile_drawn)) << "no server: the last resort draws them";
  EXPECT_EQ(map_redraw_pass(&drawn_generation), 1);
  EXPECT_TRUE(all(map_tile_shown));
  EXPECT_EQ(map_tiles_settled(), 1);
  EXPECT_EQ(map_redraw_pass(&drawn_generation), 0) << "drawn once";
}

TEST_F(MapSpine, SourcesThatFindTheTile) {
  map_view.sources.pack = [](int32_t, int32_t column, int32_t row, uint32_t* p) {
    if (column != 1 || row != 1) return 1;
    map_fill_tile(p, 0x00AA00);
    return 0;
  };
  map_view.sources.memory = [](int32_t, int32_t column, int32_t row, uint32_t* p) {
    if (column != 2 || row != 2) return 1;
    map_fill_tile(p, 0x0000AA);
    return 0;
  };
  map_view.tile_grid.store(1);
  map_build_tile_list();
  map_memory_tile_pass(picture.data());
  map_pack_tile_pass(picture.data());
  map_file_tile_pass(picture.data());
  while (map_download_pass(picture.data(), nullptr)) {
  }
  map_redraw_pass(&drawn_generation);
  // The window's left edge is world x 312 and its top world y 362: tile
  // (1, 1) shows at (-56, -106), tile (2, 2) at (200, 150).
  EXPECT_EQ(map_test_pixel(150, 100), 0x00AA00u) << "from the pack";
  EXPECT_EQ(map_test_pixel(250, 200), 0x0000AAu) << "from memory";
  EXPECT_EQ(map_test_pixel(250, 100), 0xFFFFFFu) << "the last resort";
  EXPECT_EQ(map_test_pixel(200, 100), 0u) << "the grid: tile (2, 1)'s left border";
}

// The main thread cancels the slot while its download runs: the picture is
// not drawn and the slot stays empty.
TEST_F(MapSpine, ACancelledDownloadIsNotDrawn) {
  map_build_tile_list();
  map_memory_tile_pass(picture.data());
  map_pack_tile_pass(picture.data());
  map_file_tile_pass(picture.data());
  map_view.sources.download = [](int32_t, int32_t, int32_t, uint32_t*, void*) {
    map_cancel_pending_tiles();
    return 1;
  };
  map_view.sources.last_resort = [](int32_t, int32_t, int32_t, uint32_t* p) { map_fill_tile(p, 0xFF0000); };
  EXPECT_EQ(map_download_pass(picture.data(), nullptr), 1);
  EXPECT_EQ(listed(), 0) << "every waiting slot was cancelled";
  EXPECT_EQ(map_test_pixel(200, 150), 0xFFFFFFu) << "and nothing drawn";
  EXPECT_EQ(map_tiles_settled(), 1);
}

// A new list was built meanwhile: the slot belongs to another tile now.
TEST_F(MapSpine, ADownloadForAnOlderListIsNotDrawn) {
  map_build_tile_list();
  map_memory_tile_pass(picture.data());
  map_pack_tile_pass(picture.data());
  map_file_tile_pass(picture.data());
  map_view.sources.download = [](int32_t, int32_t, int32_t, uint32_t*, void*) {
    map_cancel_pending_tiles();
    map_build_tile_list();
    return 1;
  };
  map_view.sources.last_resort = [](int32_t, int32_t, int32_t, uint32_t* p) { map_fill_tile(p, 0xFF0000); };
  map_download_pass(picture.data(), nullptr);
  EXPECT_TRUE(all(map_tile_new)) << "the new list's slots are untouched";
  EXPECT_EQ(map_test_pixel(200, 150), 0xFFFFFFu);
}

TEST_F(MapSpine, AListWithoutTilesIsShownOnce) {
  map_view.centre_x.store(-1000);
  map_view.centre_y.store(-1000);
  map_build_tile_list();
  EXPECT_EQ(listed(), 0);
  EXPECT_EQ(map_tiles_settled(), 1);
  EXPECT_EQ(map_redraw_pass(&drawn_generation), 1) << "the white window is shown";
  EXPECT_EQ(map_redraw_pass(&drawn_generation), 0);
}

TEST_F(MapSpine, CancellingLeavesLocalSourcesAlone) {
  map_build_tile_list();
  map_memory_tile_pass(picture.data());
  map_pack_tile_pass(picture.data());
  map_view.tiles[0].state.store(map_tile_wait);
  map_cancel_pending_tiles();
  EXPECT_EQ(map_view.tiles[0].state.load(), map_tile_empty) << "a wait is cancelled";
  EXPECT_TRUE(all(map_tile_want_file)) << "a slot of the file thread stays its own";
}

// The eight workers on the headless surface: they count themselves in,
// bring a new list's slots to shown, and end when told.
TEST_F(MapSpine, EightWorkers) {
  ASSERT_EQ(map_view.workers.load(), 0);
  map_start_threads();
  for (int32_t i = 0; i < 500 && map_view.workers.load() != map_thread_count; i++) thr_sleep_ms(10);
  EXPECT_EQ(map_view.workers.load(), map_thread_count);
  map_build_tile_list();
  for (int32_t i = 0; i < 500 && !map_tiles_settled(); i++) thr_sleep_ms(10);
  EXPECT_EQ(map_tiles_settled(), 1);
  EXPECT_TRUE(all(map_tile_shown));
  map_view.quit.store(1);
  for (thr_handle& h : map_view.threads)
    while (thr_running(&h)) thr_sleep_ms(10);
  EXPECT_EQ(map_view.workers.load(), 0);
  map_view.quit.store(0);
}

}  // namespace
