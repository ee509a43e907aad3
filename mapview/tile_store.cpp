// Local tile stores: reading tiles from pack files and single tile files,
// and writing pack files (see tile_store.h for the layouts).
#include "mapview/tile_store.h"

#include <cerrno>
#include <cstring>

#include "mapview/map_geo.h"
#include "mapview/tile_decode.h"
#include "runtime/fs.h"
#include "runtime/stored_text.h"
#include "runtime/txt.h"

namespace {

constexpr int32_t path_tail_max = 64;  // room after the directory for the rest of a path
constexpr uint32_t read_only = 0;      // fs_open mode
constexpr int64_t data_size_max = 0x7FFFFFFF;  // an index entry is a positive int32

inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The tile directory as it is given, and a separator unless it ends in
// one; the length written, or -1 when the rest of a path would not fit.
int32_t put_dir(char* out, const char* dir) {
  size_t n = strlen(dir);
  if (n + path_tail_max > map_tile_path_max) return -1;
  std::memcpy(out, dir, n);
  if (n > 0 && dir[n - 1] != '/' && dir[n - 1] != '\\') out[n++] = '/';
  out[n] = 0;
  return static_cast<int32_t>(n);
}

void seek64(fs_handle h, int64_t pos) {
  fs_seek(h, static_cast<int32_t>(static_cast<uint32_t>(pos)), static_cast<int32_t>(pos >> 32));
}

// The range checks every reader makes before it touches a file.
bool tile_in_range(int32_t zoom, int32_t column, int32_t row) {
  if (zoom < map_zoom_min || zoom > map_zoom_max) {
    txt_print(TX("Tile zoom %i is outside 0..18\n"), zoom);
    return false;
  }
  if (column < 0 || row < 0) {
    txt_print(TX("Tile %i/%i/%i: negative column or row\n"), zoom, column, row);
    return false;
  }
  if (column >= 1 << zoom || row >= 1 << zoom) {
    txt_print(TX("Tile %i/%i/%i: column or row beyond the zoom's %i tiles\n"), zoom, column, row, 1 << zoom);
    return false;
  }
  return true;
}

// Decodes a tile image and reports what it refused: 0 when a picture stands for the tile.
int32_t decoded(int32_t code, int32_t zoom, int32_t column, int32_t row) {
  map_decode_report(code, zoom, column, row);
  return map_decode_made_picture(code) ? 0 : 1;
}

// The index entry of the row, 0 when the index holds none. The rows an
// index can hold run from R0 to at most R0 + 2^zoom - 1; the entry's
// position is computed in 64 bits, whatever R0 holds.
uint32_t index_entry(fs_handle index, int32_t zoom, int32_t column, int32_t row) {
  uint8_t b[4];
  if (fs_read(index, b, 4) != 4) {
    txt_print(TX("Pack index of tile column %i/%i is too short to name its first row\n"), zoom, column);
    return 0;
  }
  const int64_t k = int64_t{row} - static_cast<int32_t>(le32(b));
  if (k < 0 || k >= int64_t{1} << zoom) return 0;
  seek64(index, 4 * (k + 1));
  if (fs_read(index, b, 4) != 4) return 0;  // a row past the index's end
  return le32(b);
}

// The record at offset of the data file, decoded; 0 found, 1 not.
int32_t read_record(fs_handle data, uint32_t offset, int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  uint8_t b[4];
  seek64(data, offset);
  if (fs_read(data, b, 4) != 4) {
    txt_print(TX("Tile %i/%i/%i: pack data end before the record's length\n"), zoom, column, row);
    return 1;
  }
  const uint32_t len = le32(b);
  if (len < 1 || len > map_pack_record_max) {
    txt_print(TX("Tile %i/%i/%i: pack record length %u is outside 1..65535\n"), zoom, column, row, len);
    return 1;
  }
  uint8_t record[map_pack_record_max];
  if (fs_read(data, record, len) != static_cast<int32_t>(len)) {
    txt_print(TX("Tile %i/%i/%i: pack data end inside the record\n"), zoom, column, row);
    return 1;
  }
  return decoded(map_decode_tile(record, len, picture), zoom, column, row);
}

bool write_all(fs_handle h, const void* bytes, uint32_t n) { return fs_write(h, bytes, n) == static_cast<int32_t>(n); }

// Writes index entries of no tile up to (not including) row.
bool fill_rows(map_pack_writer* w, int32_t row) {
  const uint8_t none[4] = {};
  for (; w->next_row < row; w->next_row++) {
    if (!write_all(w->index, none, 4)) return false;
  }
  return true;
}

int32_t add_entry(map_pack_writer* w, int32_t row, uint32_t entry) {
  if (row < w->next_row) return 2;
  if (!fill_rows(w, row)) return 5;
  uint8_t b[4];
  put_le32(b, entry);
  if (!write_all(w->index, b, 4)) return 5;
  w->next_row = row + 1;
  return 0;
}

// Makes a directory unless it is there already.
bool make_dir(const char* path) { return fs_make_dir(path) == 0 || fs_last_error() == EEXIST; }

}  // namespace

bool map_pack_path(char* out, const char* tile_dir, int32_t zoom, int32_t column, map_pack_file which) {
  const int32_t n = put_dir(out, tile_dir);
  if (n < 0) return false;
  if (which == map_pack_index) {
    txt_format(out + n, txt_decipher(TX("pack/%i/%i.idx")), zoom, column);
  } else {
    txt_format(out + n, txt_decipher(TX("pack/%i/%i.dat")), zoom, column);
  }
  return true;
}

bool map_tile_file_path(char* out, const char* tile_dir, int32_t zoom, int32_t column, int32_t row) {
  const int32_t n = put_dir(out, tile_dir);
  if (n < 0) return false;
  txt_format(out + n, txt_decipher(TX("%i/%i/%i.png")), zoom, column, row);
  return true;
}

// A one-colour entry is answered from the index alone: the data file is
// opened only for a record.
int32_t map_read_pack_tile(const char* tile_dir, int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  if (!tile_in_range(zoom, column, row)) return 1;
  char path[map_tile_path_max];
  if (!map_pack_path(path, tile_dir, zoom, column, map_pack_index)) {
    txt_print(TX("Tile directory name too long for pack files\n"));
    return 1;
  }
  fs_handle index;
  if (fs_open_shared(path, read_only, &index) != 0) return 1;
  const uint32_t entry = index_entry(index, zoom, column, row);
  fs_close(index);
  if (entry == 0) return 1;
  if ((entry & map_pack_one_colour) != 0) {
    const uint32_t colour = entry & 0xFFFFFF;
    for (int32_t i = 0; i < map_tile_pixels; i++) picture[i] = colour;
    return 0;
  }
  map_pack_path(path, tile_dir, zoom, column, map_pack_data);
  fs_handle data;
  if (fs_open_shared(path, read_only, &data) != 0) {
    txt_print(TX("Tile %i/%i/%i: the pack index names a record, the data file is missing\n"), zoom, column, row);
    return 1;
  }
  const int32_t r = read_record(data, entry, zoom, column, row, picture);
  fs_close(data);
  return r;
}

// The whole file is the decoder's: it walks the chunks up to the end of the
// pixel data, whatever follows them.
int32_t map_read_file_tile(const char* tile_dir, int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  if (!tile_in_range(zoom, column, row)) return 1;
  char path[map_tile_path_max];
  if (!map_tile_file_path(path, tile_dir, zoom, column, row)) {
    txt_print(TX("Tile directory name too long for tile files\n"));
    return 1;
  }
  fs_handle h;
  if (fs_open_shared(path, read_only, &h) != 0) return 1;
  uint8_t file[map_tile_file_max];
  const int32_t n = fs_read(h, file, map_tile_file_max);
  fs_close(h);
  return decoded(map_decode_tile_file(file, static_cast<uint32_t>(n), picture), zoom, column, row);
}

bool map_picture_one_colour(const uint32_t* picture, uint32_t* colour) {
  for (int32_t i = 1; i < map_tile_pixels; i++) {
    if (picture[i] != picture[0]) return false;
  }
  *colour = picture[0];
  return true;
}

int32_t map_pack_create(map_pack_writer* w, const char* tile_dir, int32_t zoom, int32_t column, int32_t first_row) {
  w->index = fs_null;
  w->data = fs_null;
  w->first_row = first_row;
  w->next_row = first_row;
  w->data_size = 0;
  char path[map_tile_path_max];
  // The directories first: <tiles>/pack and <tiles>/pack/<z>.
  const int32_t n = put_dir(path, tile_dir);
  if (n < 0) return 1;
  txt_format(path + n, txt_decipher(TX("pack")));
  if (!make_dir(path)) return 1;
  txt_format(path + n, txt_decipher(TX("pack/%i")), zoom);
  if (!make_dir(path)) return 1;

  map_pack_path(path, tile_dir, zoom, column, map_pack_index);
  if (fs_create(path, 0, &w->index) != 0) return 1;
  map_pack_path(path, tile_dir, zoom, column, map_pack_data);
  if (fs_create(path, 0, &w->data) != 0) {
    fs_close(w->index);
    w->index = fs_null;
    return 1;
  }
  uint8_t b[4];
  put_le32(b, static_cast<uint32_t>(first_row));
  if (!write_all(w->index, b, 4)) return 5;
  put_le32(b, 0);  // the zero word that keeps records off offset 0
  if (!write_all(w->data, b, 4)) return 5;
  w->data_size = map_pack_data_start;
  return 0;
}

int32_t map_pack_add_record(map_pack_writer* w, int32_t row, const uint8_t* image, uint32_t len) {
  if (row < w->next_row) return 2;
  if (len < 1 || len > map_pack_record_max) return 3;
  if (w->data_size + 4 + len > data_size_max) return 4;
  const int32_t r = add_entry(w, row, static_cast<uint32_t>(w->data_size));
  if (r != 0) return r;
  uint8_t b[4];
  put_le32(b, len);
  if (!write_all(w->data, b, 4) || !write_all(w->data, image, len)) return 5;
  w->data_size += 4 + len;
  return 0;
}

int32_t map_pack_add_colour(map_pack_writer* w, int32_t row, uint32_t colour) {
  return add_entry(w, row, map_pack_one_colour | (colour & 0xFFFFFF));
}

int32_t map_pack_close(map_pack_writer* w) {
  int32_t r = 0;
  if (w->index != fs_null && fs_close(w->index) != 0) r = 5;
  if (w->data != fs_null && fs_close(w->data) != 0) r = 5;
  w->index = fs_null;
  w->data = fs_null;
  return r;
}
