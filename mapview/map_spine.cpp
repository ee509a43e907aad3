// The spine of the map viewers: start-up, main loop, workers, shutdown.
#include "mapview/map_spine.h"

#include "mapview/map_commands.h"
#include "mapview/map_overlay.h"
#include "mapview/map_tiles.h"
#include "mapview/tile_decode.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/txt.h"

namespace {

constexpr uint32_t idle_ms = 10;             // a worker's sleep after a pass with nothing to do
constexpr uint32_t shutdown_note_ms = 500;   // a worker still running is named this often
constexpr uint32_t worker_wait_ms = 100;
constexpr uint32_t icon_side = 32;
constexpr int32_t corner_per_font = 4;       // corner side in font heights
constexpr uint32_t grip_colour_a = 0x888888;
constexpr uint32_t grip_colour_b = 0xF0F000;
constexpr uint32_t white = 0xFFFFFF;

constexpr int32_t tile_font_height = 15;     // tile labels of the grid

int32_t find_nothing(int32_t, int32_t, int32_t, uint32_t*) { return 1; }
int32_t fetch_nothing(int32_t, int32_t, int32_t, uint32_t*, void*) { return 1; }
void keep_nothing(int32_t, int32_t, int32_t, const uint32_t*) {}
void paint_white(int32_t, int32_t, int32_t, uint32_t* picture) { map_fill_tile(picture, white); }

uint32_t* worker_picture() {
  return static_cast<uint32_t*>(mem_alloc(sizeof(uint32_t) * map_tile_side * map_tile_side));
}

int32_t slot_state(int32_t i) { return map_view.tiles[i].state.load(std::memory_order_acquire); }
void set_state(int32_t i, int32_t state) { map_view.tiles[i].state.store(state, std::memory_order_release); }

void draw_slot(const map_tile_slot* t, const uint32_t* picture) {
  map_draw_tile(t->zoom, t->column, t->row, t->window_x, t->window_y, picture, t->grid);
}

// The icon: a pin over a blue square, made here rather than kept as pixels.
void set_icon() {
  uint32_t* px = static_cast<uint32_t*>(mem_alloc(sizeof(uint32_t) * icon_side * icon_side));
  for (uint32_t y = 0; y < icon_side; y++) {
    for (uint32_t x = 0; x < icon_side; x++) {
      const int32_t dx = static_cast<int32_t>(x) - 16, dy = static_cast<int32_t>(y) - 12;
      const bool head = dx * dx + dy * dy <= 64;
      const bool tip = y > 12 && y < 29 && (dx < 0 ? -dx : dx) * 17 <= (29 - static_cast<int32_t>(y)) * 8;
      px[y * icon_side + x] = head || tip ? 0xFFFFCC00 : 0xFF2050A0;
    }
  }
  win_set_icon(&map_view.surface, px, icon_side, icon_side);
  mem_free(px);
}

// A window system that insists on a larger client area than asked: take
// it, at the screen's corner. True when the window then opens.
bool open_larger(win_surface* s, int32_t want_w, int32_t want_h) {
  const int32_t got_w = s->width.load(), got_h = s->height.load();
  if (s->fail_reason.load() != win_fail_size || (got_w <= want_w && got_h <= want_h)) return false;
  const int32_t w = got_w > want_w ? got_w : want_w, h = got_h > want_h ? got_h : want_h;
  txt_print(TX("Window of %i x %i pixels (height x width) asked for, %i x %i taken\n"), want_h, want_w, h, w);
  s->x.store(0);
  s->y.store(0);
  s->width.store(w);
  s->height.store(h);
  return win_open(s) == 0;
}

}  // namespace

void map_default_sources() {
  map_view.sources.memory = find_nothing;
  map_view.sources.pack = find_nothing;
  map_view.sources.file = find_nothing;
  map_view.sources.download = fetch_nothing;
  map_view.sources.download_area = 0;
  map_view.sources.keep = keep_nothing;
  map_view.sources.last_resort = paint_white;
}

// ---------------------------------------------------------------------------
// Window

void map_open_window() {
  win_surface* s = &map_view.surface;
  const map_viewer* v = map_view.viewer;
  const int32_t want_w = s->width.load(), want_h = s->height.load();
  s->double_buffered = 0;
  s->double_clicks = 1;
  s->frame_sizing = v->resizable;
  if (v->resizable) {
    s->min_width.store(map_side_min);
    s->min_height.store(map_side_min);
    s->max_width.store(map_side_max);
    s->max_height.store(map_side_max);
  }
  if (win_open(s) != 0 && !open_larger(s, want_w, want_h))
    err_fatal(TX("The map window of %i x %i pixels (height x width) cannot be opened"), want_h, want_w);
  set_icon();
  int32_t fh = map_view.font_height;
  fh = fh < map_font_min ? map_font_min : fh > map_font_max ? map_font_max : fh;
  map_view.font_height = fh;
  s->corner_steps.store(fh);
  win_font_create(s, &map_view.label_font, map_label_face(), fh, map_font_weight, 0, 0);
  if (v->glyph_cache) map_build_glyph_cache(&map_view.label_font);
  win_font_create(s, &map_view.tile_font, map_label_face(), tile_font_height, map_font_weight, 0, 0);
  if (v->resizable) {
    s->grip_style.store(0);
    s->grip_color_a.store(grip_colour_a);
    s->grip_color_b.store(grip_colour_b);
    s->corner_size.store(corner_per_font * fh);
  }
  s->no_immediate_update.store(1);
}

// ---------------------------------------------------------------------------
// Tile list

void map_build_tile_list() {
  thr_lock(&map_view.tile_lock);
  const map_viewport v = map_view_port();
  const int32_t count = map_tile_list_size(v.width, v.height);
  win_clear(&map_view.surface, white, 0);
  const int32_t generation = map_view.generation.load() + 1;
  map_list_tiles(&v, map_view.tile_grid.load(), generation, map_view.tiles, count);
  map_view.tile_count.store(count);
  map_view.generation.store(generation);
  thr_unlock(&map_view.tile_lock);
}

void map_cancel_pending_tiles() {
  thr_lock(&map_view.tile_lock);
  for (int32_t i = 0, n = map_view.tile_count.load(); i < n; i++) {
    const int32_t st = slot_state(i);
    if (st == map_tile_wait || st == map_tile_want_fetch || st == map_tile_fetching) set_state(i, map_tile_empty);
  }
  thr_unlock(&map_view.tile_lock);
}

int32_t map_tiles_settled() {
  for (int32_t i = 0, n = map_view.tile_count.load(); i < n; i++) {
    const int32_t st = slot_state(i);
    if (st != map_tile_empty && st != map_tile_shown) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Workers

void map_worker_enter() {
  thr_lock(&map_view.tile_lock);
  map_view.workers.fetch_add(1);
  thr_unlock(&map_view.tile_lock);
}

void map_worker_leave() {
  thr_lock(&map_view.tile_lock);
  map_view.workers.fetch_sub(1);
  thr_unlock(&map_view.tile_lock);
  thr_exit(0);
}

// The memory cache answers under the tile-list lock: it is quick, and a slot
// that waits for another thread's download (state 1) is looked at again
// each pass until that download has kept the tile. A download leaves the
// in-flight table only after keeping its tile, so a waiting slot whose
// tile is neither kept nor in flight any more waited for a download that
// failed: it goes back to the local sources, and on to its own download,
// which the failed tile's back-off ends at once in its ancestor. So no
// slot keeps a hole.
int32_t map_memory_tile_pass(uint32_t* picture) {
  int32_t found = 0;
  thr_lock(&map_view.tile_lock);
  for (int32_t i = map_view.tile_count.load() - 1; i >= 0; i--) {
    const int32_t st = slot_state(i);
    if (st != map_tile_new && st != map_tile_wait) continue;
    const map_tile_slot* t = &map_view.tiles[i];
    if (map_view.sources.memory(t->zoom, t->column, t->row, picture) == 0) {
      draw_slot(t, picture);
      set_state(i, map_tile_drawn);
      found = 1;
    } else if (st == map_tile_new || !map_inflight_holds(t->zoom, t->column, t->row)) {
      set_state(i, map_tile_want_pack);
      found = 1;
    }
  }
  thr_unlock(&map_view.tile_lock);
  return found;
}

namespace {

// Pack and file threads scan without the lock: the main thread rebuilds the
// list only when every slot is empty or shown, and cancels only the states
// of the downloads, so a slot in 3 or 4 stays this worker's until it moves it.
int32_t local_pass(int32_t want, map_tile_source source, int32_t miss, uint32_t* picture) {
  int32_t found = 0;
  for (int32_t i = map_view.tile_count.load() - 1; i >= 0; i--) {
    if (slot_state(i) != want) continue;
    const map_tile_slot* t = &map_view.tiles[i];
    if (source(t->zoom, t->column, t->row, picture) == 0) {
      draw_slot(t, picture);
      set_state(i, map_tile_drawn);
    } else {
      set_state(i, miss);
    }
    found = 1;
  }
  return found;
}

}  // namespace

int32_t map_pack_tile_pass(uint32_t* picture) {
  return local_pass(map_tile_want_pack, map_view.sources.pack, map_tile_want_file, picture);
}

int32_t map_file_tile_pass(uint32_t* picture) {
  return local_pass(map_tile_want_file, map_view.sources.file, map_tile_want_fetch, picture);
}

// One slot that wants a download: claimed under the lock, fetched without
// it, drawn under it again only if the slot was neither cancelled nor
// reused by a newer list meanwhile. A tile another thread is fetching
// already is waited for (state 1) instead. A fetched tile is kept before
// its in-flight entry goes, and shows its fresh border once.
int32_t map_download_pass(uint32_t* picture, void* area) {
  thr_lock(&map_view.tile_lock);
  int32_t i = map_view.tile_count.load() - 1;
  while (i >= 0 && slot_state(i) != map_tile_want_fetch) i--;
  if (i < 0) {
    thr_unlock(&map_view.tile_lock);
    return 0;
  }
  const map_tile_slot* t = &map_view.tiles[i];
  if (!map_inflight_claim(t->zoom, t->column, t->row)) {
    set_state(i, map_tile_wait);
    thr_unlock(&map_view.tile_lock);
    return 1;
  }
  map_tile_slot copy;
  copy.zoom = t->zoom;
  copy.column = t->column;
  copy.row = t->row;
  copy.window_x = t->window_x;
  copy.window_y = t->window_y;
  copy.grid = t->grid;
  copy.generation = t->generation;
  set_state(i, map_tile_fetching);
  thr_unlock(&map_view.tile_lock);

  const bool fetched = map_view.sources.download(copy.zoom, copy.column, copy.row, picture, area) == 0;
  if (fetched) map_view.sources.keep(copy.zoom, copy.column, copy.row, picture);
  map_inflight_release(copy.zoom, copy.column, copy.row);
  if (fetched)
    map_mark_fresh_tile(picture);
  else
    map_view.sources.last_resort(copy.zoom, copy.column, copy.row, picture);

  thr_lock(&map_view.tile_lock);
  if (slot_state(i) != map_tile_empty && map_view.tiles[i].generation == copy.generation) {
    draw_slot(&copy, picture);
    set_state(i, map_tile_drawn);
  }
  thr_unlock(&map_view.tile_lock);
  return 1;
}

// Once no slot waits for a local source, the overlay goes over the tiles
// drawn so far and the window is repainted; so every tile is drawn before
// the overlay that covers it. A new list that holds no tile at all (a view
// outside the world) is repainted once as well, or its white would never show.
// The slots to mark shown are taken under the tile-list lock, with the
// overlay, so only tiles drawn before the overlay are marked; a tile drawn
// after the snapshot keeps state 7, and the next pass draws the overlay
// over it again.
int32_t map_redraw_pass(int32_t* drawn_generation) {
  const int32_t n = map_view.tile_count.load();
  const int32_t generation = map_view.generation.load();
  bool any_drawn = false;
  for (int32_t i = 0; i < n; i++) {
    const int32_t st = slot_state(i);
    if (st == map_tile_new || st == map_tile_want_pack || st == map_tile_want_file) return 0;
    any_drawn |= st == map_tile_drawn;
  }
  if (!any_drawn && generation == *drawn_generation) return 0;
  uint32_t drawn[map_tile_list_max / 32] = {};
  thr_lock(&map_view.tile_lock);
  for (int32_t i = 0; i < n; i++)
    if (slot_state(i) == map_tile_drawn) drawn[i / 32] |= 1u << (i % 32);
  map_view.viewer->draw_overlay();
  if (map_view.help.load()) map_view.viewer->draw_help();
  thr_unlock(&map_view.tile_lock);
  win_invalidate_all(&map_view.surface);
  win_update(&map_view.surface);
  for (int32_t i = 0; i < n; i++) {
    if ((drawn[i / 32] & (1u << (i % 32))) == 0) continue;
    int32_t st = map_tile_drawn;
    map_view.tiles[i].state.compare_exchange_strong(st, map_tile_shown);
  }
  *drawn_generation = generation;
  return 1;
}

int32_t map_status_pass() {
  if (!map_view.status_dirty.exchange(0)) return 0;
  char title[map_text_max];
  map_view.viewer->status_text(title, sizeof title);
  win_set_title(&map_view.surface, title);
  return 1;
}

uint32_t map_status_thread(void*) {
  map_worker_enter();
  while (!map_view.quit.load()) {
    map_status_pass();
    thr_sleep_ms(idle_ms);
  }
  map_worker_leave();
}

uint32_t map_memory_tile_thread(void*) {
  map_worker_enter();
  uint32_t* picture = worker_picture();
  while (!map_view.quit.load()) {
    map_memory_tile_pass(picture);
    thr_sleep_ms(idle_ms);
  }
  map_worker_leave();
}

uint32_t map_pack_tile_thread(void*) {
  map_worker_enter();
  uint32_t* picture = worker_picture();
  while (!map_view.quit.load())
    if (!map_pack_tile_pass(picture)) thr_sleep_ms(idle_ms);
  map_worker_leave();
}

uint32_t map_file_tile_thread(void*) {
  map_worker_enter();
  uint32_t* picture = worker_picture();
  while (!map_view.quit.load())
    if (!map_file_tile_pass(picture)) thr_sleep_ms(idle_ms);
  map_worker_leave();
}

uint32_t map_download_thread(void*) {
  map_worker_enter();
  uint32_t* picture = worker_picture();
  const uint32_t bytes = map_view.sources.download_area;
  void* area = bytes != 0 ? mem_alloc(bytes) : nullptr;
  while (!map_view.quit.load())
    if (!map_download_pass(picture, area)) thr_sleep_ms(idle_ms);
  map_worker_leave();
}

uint32_t map_redraw_thread(void*) {
  map_worker_enter();
  int32_t drawn_generation = 0;
  while (!map_view.quit.load())
    if (!map_redraw_pass(&drawn_generation)) thr_sleep_ms(idle_ms);
  map_worker_leave();
}

namespace {

struct worker {
  thr_routine routine;
  txt_stored name;
};
const worker workers[map_thread_count] = {
    {map_status_thread, TX("status")},         {map_memory_tile_thread, TX("memory tiles")},
    {map_pack_tile_thread, TX("pack tiles")},   {map_file_tile_thread, TX("file tiles")},
    {map_download_thread, TX("download 1")},    {map_download_thread, TX("download 2")},
    {map_download_thread, TX("download 3")},    {map_redraw_thread, TX("redraw")},
};

}  // namespace

void map_start_threads() {
  for (int32_t i = 0; i < map_thread_count; i++) {
    if (thr_start(workers[i].routine, nullptr, nullptr, &map_view.threads[i]) != 0)
      err_fatal(TX("The %s thread cannot be started"), workers[i].name);
  }
}

// ---------------------------------------------------------------------------
// The program

int32_t map_main(const map_viewer* viewer) {
  txt_strict = viewer->strict_texts != 0;
  thr_lock_watch_step.store(1);
  if (viewer->console_events != nullptr) con_set_ctrl_handler(viewer->console_events);
  err_set_crash_handler(nullptr, viewer->title);
  map_view.viewer = viewer;
  viewer->start_values();
  map_default_sources();
  txt_print(TX("%s: %s; ? in the map window lists the keys\n"), viewer->title, viewer->banner);
  viewer->read_settings();
  viewer->allocate();
  map_tile_cache_size(viewer->tile_cache_entries);
  map_tiles_open(txt_decipher(viewer->title));
  map_open_window();
  txt_print(TX("Map window open: %i x %i pixels, zoom %i\n"), map_view.surface.width.load(),
            map_view.surface.height.load(), map_view.zoom.load());
  map_view.status_dirty.store(1);
  map_start_threads();

  int32_t changed = 1;
  for (;;) {
    if (map_view.quit.load()) break;
    if (map_poll_input()) changed = 1;
    if (changed) map_cancel_pending_tiles();
    if (changed && map_tiles_settled()) {
      changed = 0;
      map_build_tile_list();
      continue;
    }
    thr_sleep_ms(idle_ms);
    if (viewer->reload()) changed = 1;
  }

  viewer->write_settings();
  for (bool running = true; running;) {
    thr_sleep_ms(shutdown_note_ms);
    running = false;
    for (int32_t i = 0; i < map_thread_count; i++) {
      if (map_view.threads[i] != nullptr && thr_running(&map_view.threads[i])) {
        txt_print(TX("Waiting for the %s thread to end\n"), workers[i].name);
        running = true;
      }
    }
  }
  win_close(&map_view.surface);
  while (map_view.workers.load() != 0) thr_sleep_ms(worker_wait_ms);
  map_tiles_close();
  if (map_view.downloaded.load() != 0) txt_print(TX("%i tiles downloaded\n"), map_view.downloaded.load());
  thr_sleep_ms(worker_wait_ms);
  return 0;
}
