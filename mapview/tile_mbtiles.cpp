// MBTiles store (see tile_mbtiles.h).
#include "mapview/tile_mbtiles.h"

#include <sqlite3.h>

#include <cstring>

#include "mapview/map_geo.h"
#include "mapview/tile_decode.h"
#include "mapview/tile_store.h"
#include "runtime/txt.h"

namespace {

// The store keeps its connection and prepared query as untyped pointers; these two give them back
// their SQLite types.
sqlite3* db_of(const map_mbtiles* m) { return static_cast<sqlite3*>(m->db); }
sqlite3_stmt* lookup_of(const map_mbtiles* m) { return static_cast<sqlite3_stmt*>(m->lookup); }

// The image format the metadata names, compared with "png"; true when it
// names none (the table or the row may be absent).
bool format_is_png(sqlite3* db) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, txt_decipher(TX("SELECT value FROM metadata WHERE name = ?1")), -1, &q, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(q);
    return true;
  }
  bool png = true;
  sqlite3_bind_text(q, 1, txt_decipher(TX("format")), -1, SQLITE_STATIC);
  if (sqlite3_step(q) == SQLITE_ROW) {
    const unsigned char* v = sqlite3_column_text(q, 0);
    // A NULL value counts as png, and the comparison ignores case, so "PNG" passes as well.
    png = v == nullptr || sqlite3_stricmp(reinterpret_cast<const char*>(v), txt_decipher(TX("png"))) == 0;
  }
  sqlite3_finalize(q);
  return png;
}

bool tile_in_range(int32_t zoom, int32_t column, int32_t row) {
  // The zoom is tested before any shift, so 1 << zoom only runs for a valid zoom; at zoom 2,
  // columns and rows 0..3 pass and 4 fails.
  if (zoom < map_zoom_min || zoom > map_zoom_max || column < 0 || row < 0 || column >= 1 << zoom || row >= 1 << zoom) {
    txt_print(TX("Tile %i/%i/%i is outside its zoom's range\n"), zoom, column, row);
    return false;
  }
  return true;
}

}  // namespace

int32_t map_mbtiles_open(map_mbtiles* m, const char* path) {
  m->db = nullptr;
  m->lookup = nullptr;
  // A name that begins like a URI would be taken as one by a library built
  // to accept them; "./" keeps it a file name.
  char name[map_tile_path_max + 2];
  // Only a lower-case "file:" prefix is caught, since strncmp compares case by case.
  const bool uri_like = std::strncmp(path, txt_decipher(TX("file:")), 5) == 0;
  // The limit leaves room for the "./" prefix and the closing zero even when no prefix is written.
  if (std::strlen(path) + 3 > sizeof name) {
    txt_print(TX("MBTiles file name too long\n"));
    return map_mbtiles_no_file;
  }
  txt_format(name, uri_like ? TX("./%s") : TX("%s"), path);
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own serialization of the connection; the store's lock keeps lookups one
  // at a time instead.
  if (sqlite3_open_v2(name, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    txt_print(TX("MBTiles file %s cannot be opened: %s\n"), path, sqlite3_errmsg(db));
    // SQLite can hand back a connection even when opening fails, so it is closed here too.
    sqlite3_close(db);
    return map_mbtiles_no_file;
  }
  sqlite3_busy_timeout(db, map_mbtiles_busy_ms);
  sqlite3_stmt* q = nullptr;
  const char* sql =
      txt_decipher(TX("SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3"));
  // SQLite reads the file only when it prepares a query, so a file that is no database, or one
  // with no tiles table, fails here.
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) {
    txt_print(TX("MBTiles file %s holds no tiles: %s\n"), path, sqlite3_errmsg(db));
    sqlite3_finalize(q);
    sqlite3_close(db);
    return map_mbtiles_not_tiles;
  }
  if (!format_is_png(db)) {
    txt_print(TX("MBTiles file %s holds images of another format than png\n"), path);
    sqlite3_finalize(q);
    sqlite3_close(db);
    return map_mbtiles_not_png;
  }
  // The fields are set only after every check passes, so a null db still means the store is not
  // open.
  m->db = db;
  m->lookup = q;
  return map_mbtiles_ok;
}

void map_mbtiles_close(map_mbtiles* m) {
  // The query is finalized before the connection is closed, because SQLite will not close a
  // connection while it still has a live statement.
  sqlite3_finalize(lookup_of(m));
  sqlite3_close(db_of(m));
  m->db = nullptr;
  m->lookup = nullptr;
}

// The image is decoded where the library holds it, under the lock, so no
// copy is made and no size limit applies beyond the decoder's own.
int32_t map_read_mbtiles_tile(map_mbtiles* m, int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  if (m->db == nullptr || !tile_in_range(zoom, column, row)) return 1;
  // The file counts rows from the south: at zoom 3, our row 0 is stored as row 7.
  const int32_t stored_row = (1 << zoom) - 1 - row;
  thr_lock(&m->lock);
  sqlite3_stmt* q = lookup_of(m);
  sqlite3_bind_int(q, 1, zoom);
  sqlite3_bind_int(q, 2, column);
  sqlite3_bind_int(q, 3, stored_row);
  int32_t found = 1;
  const int step = sqlite3_step(q);
  if (step == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(q, 0);
    const int n = sqlite3_column_bytes(q, 0);
    // An empty or NULL tile_data column reaches the decoder's report as a bad signature.
    const int32_t code = blob != nullptr && n > 0 ? map_decode_tile_file(static_cast<const uint8_t*>(blob),
                                                                         static_cast<uint32_t>(n), picture)
                                                  : map_decode_bad_signature;
    map_decode_report(code, zoom, column, row);
    found = map_decode_made_picture(code) ? 0 : 1;
  } else if (step != SQLITE_DONE) {
    txt_print(TX("Tile %i/%i/%i: MBTiles lookup failed: %s\n"), zoom, column, row, sqlite3_errmsg(db_of(m)));
  }
  // The blob stays valid only until the reset, so decoding must finish first; clearing the
  // bindings gives the next lookup a fresh start.
  sqlite3_reset(q);
  sqlite3_clear_bindings(q);
  thr_unlock(&m->lock);
  return found;
}
