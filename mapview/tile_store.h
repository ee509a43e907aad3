// Local tile stores: pack files and single tile files in the tile directory.
//
// Pack files hold one tile column of one zoom in two files:
//   <tiles>/pack/<z>/<x>.idx   int32 R0, the first row held, then one int32
//                              entry per row from R0 upward
//   <tiles>/pack/<z>/<x>.dat   records: uint32 length L (1..65535), then L
//                              bytes of the tile image from its first chunk
//                              after the header (the file without its first 33)
// All numbers little-endian. An entry of 0: no tile; negative (bit 31 set):
// the whole tile is one colour, 0xRRGGBB in the low 24 bits; positive: the
// offset of the tile's record in the data file. Offset 0 would read as no
// tile, so the writer starts the data file with a 4-byte zero word.
//
// Single tile files: <tiles>/<z>/<x>/<y>.png, a whole image file of at
// most map_tile_file_max bytes: every body a download can hold.
//
// The tile directory is an outside text, used as it is given; a separator
// is put after it unless it ends in one. Readers report damaged files on the
// console; a missing file is a silent miss. They use about 220 KB of the
// caller's stack (the record and the decoder's own) and no heap.
#pragma once
#include <cstdint>

#include "runtime/rt_types.h"

constexpr int32_t map_tile_path_max = 1100;        // bytes of a built path: a 1024-byte directory and the rest
constexpr uint32_t map_pack_record_max = 65535;    // longest record a pack holds
constexpr uint32_t map_tile_file_max = 102400;     // most bytes read from a single tile file (a download's buffer)
constexpr uint32_t map_pack_one_colour = 0x80000000;  // index entry bit: the tile is one colour
constexpr uint32_t map_pack_data_start = 4;        // offset of the first record (offset 0 means no tile)

enum map_pack_file { map_pack_index, map_pack_data };

// Path of a column's index or data file; false when it does not fit (out:
// map_tile_path_max bytes).
bool map_pack_path(char* out, const char* tile_dir, int32_t zoom, int32_t column, map_pack_file which);
// Path of a single tile file; false when it does not fit.
bool map_tile_file_path(char* out, const char* tile_dir, int32_t zoom, int32_t column, int32_t row);

// Tile (zoom, column, row) from the pack files / a single file into the
// picture (65,536 words): 0 = found (a picture stands for the tile, yellow
// when only its pixel data are bad), 1 = not.
int32_t map_read_pack_tile(const char* tile_dir, int32_t zoom, int32_t column, int32_t row, uint32_t* picture);
int32_t map_read_file_tile(const char* tile_dir, int32_t zoom, int32_t column, int32_t row, uint32_t* picture);

// True when every pixel of the picture is one colour (written to colour).
bool map_picture_one_colour(const uint32_t* picture, uint32_t* colour);

// Writing one column's pack: create, then add tiles in ascending rows (rows
// skipped get no tile), then close. Results: 0 done; 1 a file or directory
// could not be made; 2 a row below the first or not above the last added;
// 3 a record length outside 1..65535; 4 the data file would pass 2 GB;
// 5 a write fell short.
struct map_pack_writer {
  fs_handle index;
  fs_handle data;
  int32_t first_row;  // R0
  int32_t next_row;   // the row the next index entry stands for
  int64_t data_size;  // bytes in the data file so far
};
int32_t map_pack_create(map_pack_writer* w, const char* tile_dir, int32_t zoom, int32_t column, int32_t first_row);
int32_t map_pack_add_record(map_pack_writer* w, int32_t row, const uint8_t* image, uint32_t len);
int32_t map_pack_add_colour(map_pack_writer* w, int32_t row, uint32_t colour);
int32_t map_pack_close(map_pack_writer* w);
