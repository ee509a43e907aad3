// MBTiles store: one SQLite file holding a whole tile pyramid, as tile
// makers and other map programs export it. It is opened read-only and
// asked one tile at a time; each tile's image goes to the tile decoder.
//
// Format notes:
// - Tiles sit in the table (or view) "tiles" with the columns zoom_level,
//   tile_column, tile_row and tile_data (the image file).
// - Rows are counted from the south: the stored row of a tile is
//   2^zoom - 1 - row, where our rows (as the other stores') count from the
//   north.
// - The optional table "metadata" (name, value) may name the image format;
//   a file whose format is not png is refused at opening, since the
//   decoder takes palette images only.
// - Every query binds its values; nothing from outside becomes SQL text.
//
// Threads: one lookup runs at a time (the store's lock), so the tile
// workers may share one store. Memory: SQLite keeps its own; nothing per
// tile beyond the decoder's stack.
//
// Results of map_mbtiles_open:
//   map_mbtiles_ok          open
//   map_mbtiles_no_file     the file cannot be opened read-only
//   map_mbtiles_not_tiles   it is no database, or has no tiles to ask
//   map_mbtiles_not_png     its metadata names another image format
#pragma once
#include <cstdint>

#include "runtime/thr.h"

constexpr int32_t map_mbtiles_ok = 0;
constexpr int32_t map_mbtiles_no_file = 1;
constexpr int32_t map_mbtiles_not_tiles = 2;
constexpr int32_t map_mbtiles_not_png = 3;

constexpr int32_t map_mbtiles_busy_ms = 200;  // a writer of the file holds a lookup back at most this long

struct map_mbtiles {
  void* db;          // the database connection, null when closed
  void* lookup;      // the prepared tile query
  ticket_lock lock;  // one lookup at a time
};

// path: an outside text, a file name (never taken as a URI).
int32_t map_mbtiles_open(map_mbtiles* m, const char* path);
void map_mbtiles_close(map_mbtiles* m);

// Tile (zoom, column, row) into the picture (65,536 words): 0 = found (a
// picture stands for the tile, yellow when only its pixel data are bad),
// 1 = not; the same contract as the other stores' readers. Out-of-range
// tiles and damaged images are reported; a missing tile is a silent miss.
int32_t map_read_mbtiles_tile(map_mbtiles* m, int32_t zoom, int32_t column, int32_t row, uint32_t* picture);
