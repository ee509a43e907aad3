// Tile image decoder: turns one map tile image into a 256 x 256 picture of
// 0x00RRGGBB words, top row first.
//
// It reads exactly the images tile servers hand out for map tiles: indexed
// colour of depth 1, 2, 4 or 8 bits, 256 x 256 pixels, not interlaced. The
// pixel data may be split over any number of consecutive pixel-data chunks;
// ancillary chunks (transparency, gamma, text, ...) are passed over; row
// filters 0..4 are undone. Nothing else is accepted.
//
// Two entries:
// - map_decode_tile_file takes a whole image file (signature and header
//   chunk included, as single tile files and downloads hold them) and checks
//   the header before decoding.
// - map_decode_tile takes the image from its first chunk after the header
//   onward, as pack files store it; with no header at hand the depth follows
//   from the amount of inflated pixel data.
// In both, len is every byte the caller has: chunks are walked and checked
// against it, whatever follows the pixel data (end chunk, padding) is not read.
//
// Memory bound: no allocation. One call uses about 110 KB of the calling
// thread's stack: the inflated rows (65,792 bytes), the inflater's window
// (32 KB) and its state (map_decode_state_area bytes), the palette (1 KB).
// Calls share nothing, so any number of threads may decode at once.
//
// Results (int32):
//
//   code  meaning                                                   picture
//   ----  --------------------------------------------------------  -------
//      0  decoded                                                   the tile
//     10  file does not start with the image signature              yellow
//     11  header chunk missing, not 13 bytes, or cut short          yellow
//     12  header names another kind of image (size, colour type,    yellow
//         depth, compression or filter method, interlace)
//     20  palette length 0, not a multiple of 3, or above 768       yellow
//     21  no palette: another critical chunk comes first, or none   yellow
//     22  a chunk up to the palette runs past the available bytes   yellow
//     31  no pixel data: another critical chunk follows the         yellow
//         palette, or none
//     32  a chunk after the palette runs past the available bytes   yellow
//     40  the pixel data does not inflate to a complete stream      yellow
//         (cut short, malformed, or more than 256 full rows)
//     41  inflated length fits no depth (or not the header's one)   yellow
//     42  a row names a filter type above 4                         yellow
//     50  the inflater could not start (no room for its state)      yellow
//
// Codes 40..42 mean the image's chunks were sound and only its pixels are
// bad: the picture made (all yellow) stands for the tile, so a tile source
// counts it as found (map_decode_made_picture). Every other non-zero code
// is a miss. The decoder prints nothing; map_decode_report does.
#pragma once
#include <cstdint>

constexpr int32_t map_tile_side = 256;                             // pixels per tile edge
constexpr int32_t map_tile_pixels = map_tile_side * map_tile_side;  // words per tile picture
constexpr uint32_t map_tile_yellow = 0xFFFF00;                      // picture of an undecodable tile

constexpr int32_t map_decode_ok = 0;
constexpr int32_t map_decode_bad_signature = 10;
constexpr int32_t map_decode_bad_header = 11;
constexpr int32_t map_decode_other_kind = 12;
constexpr int32_t map_decode_bad_palette_length = 20;
constexpr int32_t map_decode_no_palette = 21;
constexpr int32_t map_decode_cut_before_pixels = 22;
constexpr int32_t map_decode_no_pixels = 31;
constexpr int32_t map_decode_cut_in_pixels = 32;
constexpr int32_t map_decode_bad_stream = 40;
constexpr int32_t map_decode_bad_length = 41;
constexpr int32_t map_decode_bad_filter = 42;
constexpr int32_t map_decode_no_inflater = 50;

constexpr int32_t map_image_signature_bytes = 8;   // before the header chunk
constexpr int32_t map_image_header_bytes = 33;     // signature and header chunk: where pack records start

// Room for the inflater's private state, kept on the decoder's stack; the
// inflater asks for about 7 KB.
constexpr uint32_t map_decode_state_area = 10240;

// image: len bytes from the first chunk after the header; picture: 65,536 words.
int32_t map_decode_tile(const uint8_t* image, uint32_t len, uint32_t* picture);
// file: len bytes of a whole image file; picture: 65,536 words.
int32_t map_decode_tile_file(const uint8_t* file, uint32_t len, uint32_t* picture);
// True when the code leaves a picture that stands for the tile (0, 40..42).
bool map_decode_made_picture(int32_t code);
// Prints the code's message on the console, naming the tile (nothing for 0).
void map_decode_report(int32_t code, int32_t zoom, int32_t column, int32_t row);
