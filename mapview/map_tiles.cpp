// The tile pipeline's stores: memory cache, in-flight table, local stores,
// the tile server and tiles made from their ancestors (map_tiles.h).
#include "mapview/map_tiles.h"

#include "mapview/map_overlay.h"
#include "mapview/map_view.h"
#include "mapview/tile_decode.h"
#include "mapview/tile_fetch.h"
#include "mapview/tile_mbtiles.h"
#include "mapview/tile_store.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/txt.h"

namespace {

// What the server is told besides the program's name: the version, and where
// its operators reach whoever ships this build (RX_TILE_CONTACT at configure
// time; see the top-level CMakeLists.txt).
txt_stored program_version() { return TX("1.0"); }
txt_stored program_contact() { return TX(RX_TILE_CONTACT); }

constexpr uint32_t no_stamp_yet = 999999999;  // above every stamp a run reaches

struct cache_entry {
  uint32_t stamp;  // 0: empty
  int32_t zoom, column, row;
  uint32_t picture[map_tile_pixels];
};

struct inflight_entry {
  int32_t used;
  int32_t zoom, column, row;
};

struct tile_stores {
  ticket_lock cache_lock;
  cache_entry* cache;  // entries pictures, null before the first store
  int32_t entries = map_tile_cache_entries;
  uint32_t stamp;      // last stamp given
  ticket_lock inflight_lock;
  inflight_entry inflight[map_inflight_entries];
  map_fetch_client client;
  map_mbtiles mbtiles;
};
tile_stores stores;

bool same(const cache_entry& e, int32_t zoom, int32_t column, int32_t row) {
  return e.stamp != 0 && e.zoom == zoom && e.column == column && e.row == row;
}
bool same(const inflight_entry& e, int32_t zoom, int32_t column, int32_t row) {
  return e.used != 0 && e.zoom == zoom && e.column == column && e.row == row;
}

void copy_picture(const uint32_t* from, uint32_t* to) { mem_move(from, to, sizeof(uint32_t) * map_tile_pixels); }

int32_t local_tile(int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  return map_local_pack_tile(zoom, column, row, picture) == 0 || map_local_file_tile(zoom, column, row, picture) == 0
             ? 0
             : 1;
}

// The quarter (right when qx, lower when qy) of the picture enlarged to the
// whole, in place. Each row is built from a copy of its source half-row;
// rows are walked away from the quarter (upward for an upper quarter), so
// no source row is overwritten before the rows that read it are made.
void enlarge_quarter(uint32_t* picture, int32_t qx, int32_t qy) {
  constexpr int32_t half = map_tile_side / 2;
  uint32_t source[half];
  for (int32_t k = 0; k < map_tile_side; k++) {
    const int32_t y = qy != 0 ? k : map_tile_side - 1 - k;
    const uint32_t* from = picture + (qy * half + y / 2) * map_tile_side + qx * half;
    for (int32_t x = 0; x < half; x++) source[x] = from[x];
    uint32_t* to = picture + y * map_tile_side;
    for (int32_t x = 0; x < map_tile_side; x++) to[x] = source[x / 2];
  }
}

int32_t fetch_source(int32_t zoom, int32_t column, int32_t row, uint32_t* picture, void* area) {
  const int32_t r =
      map_download_tile(&stores.client, map_view.tile_dir, zoom, column, row, static_cast<uint8_t*>(area), picture);
  map_view.downloaded.store(static_cast<int32_t>(stores.client.downloaded.load()));
  return r == map_fetch_ok ? 0 : 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory cache

int32_t map_tile_cache_get(int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  if (zoom == 0) return 1;
  int32_t found = 1;
  thr_lock(&stores.cache_lock);
  if (stores.cache != nullptr) {
    for (int32_t i = stores.entries - 1; i >= 0; i--) {
      if (!same(stores.cache[i], zoom, column, row)) continue;
      copy_picture(stores.cache[i].picture, picture);
      found = 0;
      break;
    }
  }
  thr_unlock(&stores.cache_lock);
  return found;
}

// A tile already kept only gets a new stamp: what the server sends for it
// does not change within a run.
void map_tile_cache_put(int32_t zoom, int32_t column, int32_t row, const uint32_t* picture) {
  if (zoom == 0) return;
  thr_lock(&stores.cache_lock);
  if (stores.cache == nullptr)
    stores.cache = static_cast<cache_entry*>(mem_alloc(sizeof(cache_entry) * static_cast<uint64_t>(stores.entries)));
  cache_entry* oldest = nullptr;
  uint32_t oldest_stamp = no_stamp_yet;
  for (int32_t i = stores.entries - 1; i >= 0; i--) {
    cache_entry& e = stores.cache[i];
    if (same(e, zoom, column, row)) {
      e.stamp = ++stores.stamp;
      thr_unlock(&stores.cache_lock);
      return;
    }
    if (e.stamp < oldest_stamp) {
      oldest_stamp = e.stamp;
      oldest = &e;
    }
  }
  oldest->stamp = ++stores.stamp;
  oldest->zoom = zoom;
  oldest->column = column;
  oldest->row = row;
  copy_picture(picture, oldest->picture);
  thr_unlock(&stores.cache_lock);
}

void map_tile_cache_clear() {
  thr_lock(&stores.cache_lock);
  if (stores.cache != nullptr)
    for (int32_t i = 0; i < stores.entries; i++) stores.cache[i].stamp = 0;
  thr_unlock(&stores.cache_lock);
}

void map_tile_cache_size(int32_t entries) {
  thr_lock(&stores.cache_lock);
  if (entries != stores.entries && stores.cache != nullptr) {
    mem_free(stores.cache);
    stores.cache = nullptr;
  }
  stores.entries = entries < 1 ? 1 : entries;
  thr_unlock(&stores.cache_lock);
}

int32_t map_tile_cache_capacity() { return stores.entries; }

// ---------------------------------------------------------------------------
// In-flight table

int32_t map_inflight_claim(int32_t zoom, int32_t column, int32_t row) {
  thr_lock(&stores.inflight_lock);
  inflight_entry* free_entry = nullptr;
  for (inflight_entry& e : stores.inflight) {
    if (same(e, zoom, column, row)) {
      thr_unlock(&stores.inflight_lock);
      return 0;
    }
    if (e.used == 0 && free_entry == nullptr) free_entry = &e;
  }
  if (free_entry != nullptr) *free_entry = inflight_entry{1, zoom, column, row};
  thr_unlock(&stores.inflight_lock);
  return 1;
}

void map_inflight_release(int32_t zoom, int32_t column, int32_t row) {
  thr_lock(&stores.inflight_lock);
  for (inflight_entry& e : stores.inflight)
    if (same(e, zoom, column, row)) e = inflight_entry{};
  thr_unlock(&stores.inflight_lock);
}

int32_t map_inflight_holds(int32_t zoom, int32_t column, int32_t row) {
  thr_lock(&stores.inflight_lock);
  int32_t held = 0;
  for (const inflight_entry& e : stores.inflight) held |= same(e, zoom, column, row) ? 1 : 0;
  thr_unlock(&stores.inflight_lock);
  return held;
}

// ---------------------------------------------------------------------------
// Local stores and the last resort

int32_t map_local_pack_tile(int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  return map_read_pack_tile(map_view.tile_dir, zoom, column, row, picture);
}

int32_t map_local_file_tile(int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  if (map_read_file_tile(map_view.tile_dir, zoom, column, row, picture) == 0) return 0;
  if (stores.mbtiles.db == nullptr) return 1;
  return map_read_mbtiles_tile(&stores.mbtiles, zoom, column, row, picture);
}

// The nearest ancestor held locally, then one doubling per zoom level down
// to the tile, each taking the quarter on the tile's side.
void map_synth_tile(int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  int32_t up = 1;
  while (up <= zoom && local_tile(zoom - up, column >> up, row >> up, picture) != 0) up++;
  if (up > zoom) {
    map_fill_tile(picture, map_synth_colour);
    return;
  }
  for (int32_t level = up - 1; level >= 0; level--) enlarge_quarter(picture, (column >> level) & 1, (row >> level) & 1);
}

void map_mark_fresh_tile(uint32_t* picture) {
  constexpr int32_t last = map_tile_side - 1;
  for (int32_t i = 0; i < map_tile_side; i++) {
    picture[i] |= map_fresh_border;
    picture[last * map_tile_side + i] |= map_fresh_border;
    picture[i * map_tile_side] |= map_fresh_border;
    picture[i * map_tile_side + last] |= map_fresh_border;
  }
}

// ---------------------------------------------------------------------------
// Opening

void map_tiles_open(const char* program) {
  map_tiles_close();
  map_fetch_settings s{};
  s.url = map_view.tile_url[0] != 0 ? map_view.tile_url : nullptr;
  s.program = program;
  s.version = txt_decipher(program_version());
  s.contact = txt_decipher(program_contact());
  s.ca_file = nullptr;
  s.deadline_ms = map_view.fetch_deadline_ms;
  s.quit = &map_view.quit;
  if (map_fetch_init(&stores.client, &s) != map_fetch_init_ok)
    err_fatal(TX("The tile server of the settings file cannot be used"));
  if (map_view.mbtiles_path[0] != 0 && map_mbtiles_open(&stores.mbtiles, map_view.mbtiles_path) != map_mbtiles_ok)
    txt_print(TX("MBTiles file %s is left out\n"), map_view.mbtiles_path);
  map_view.sources.memory = map_tile_cache_get;
  map_view.sources.keep = map_tile_cache_put;
  map_view.sources.pack = map_local_pack_tile;
  map_view.sources.file = map_local_file_tile;
  map_view.sources.download = fetch_source;
  map_view.sources.download_area = map_fetch_buffer_size;
  map_view.sources.last_resort = map_synth_tile;
}

void map_tiles_close() {
  map_mbtiles_close(&stores.mbtiles);
  map_fetch_close(&stores.client);
}
