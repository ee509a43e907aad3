// MBTiles files for the tests, laid out the way exporters write them.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mbtiles_file {

using bytes = std::vector<uint8_t>;

// A tile stored at (zoom, column, row as the file counts it).
struct stored_tile {
  int zoom, column, file_row;
  bytes data;
};

inline void exec(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// Writes an MBTiles file the way exporters lay it out: metadata and a tiles table.
inline void make_mbtiles(const std::string& path, const std::vector<stored_tile>& tiles, const char* format = "png") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE metadata (name TEXT, value TEXT)");
  exec(db, "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB)");
  exec(db, "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row)");
  sqlite3_stmt* m = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES ('format', ?1)", -1, &m, nullptr);
  sqlite3_bind_text(m, 1, format, -1, SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(m), SQLITE_DONE);
  sqlite3_finalize(m);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &q, nullptr);
  for (const stored_tile& t : tiles) {
    sqlite3_bind_int(q, 1, t.zoom);
    sqlite3_bind_int(q, 2, t.column);
    sqlite3_bind_int(q, 3, t.file_row);
    sqlite3_bind_blob(q, 4, t.data.data(), static_cast<int>(t.data.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}

}  // namespace mbtiles_file
