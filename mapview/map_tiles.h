// The tile pipeline's stores as the spine's workers ask them
// (map_view.sources): the in-memory cache of downloaded tiles, the pack
// files, single tile files and the MBTiles file of the tile directory, the
// tile server, and the last resort, a tile made from its nearest local
// ancestor. Also the table of downloads in flight, which keeps two
// download threads from fetching the same tile at once.
//
// Memory cache: as many pictures as the viewer asks (map_tile_cache_size,
// before the workers start), allocated on the first store and kept for the
// run. Each store stamps its entry with the next
// number; lookups leave the stamps alone, so the entry given up for a new
// tile is the one stored or refreshed longest ago. Zoom-0 tiles are never
// kept (the zoom-0 picture is cheap to make from any store).
//
// In-flight table: map_inflight_entries tiles under a lock of its own,
// taken after the tile-list lock when both are held. A download enters its
// tile before fetching and empties the entry only after the fetched tile is
// in the memory cache, so a slot that waits for it finds the tile in the
// cache or, when the entry is gone and the cache has nothing, knows that
// the download failed.
//
// Ancestors: a tile no store has is its nearest local ancestor's covering
// part, enlarged by pixel doubling (2, 4, ... times); with no ancestor at
// all it is plain map_synth_colour. The memory cache is not asked and the
// result is not kept.
#pragma once
#include <cstdint>

constexpr int32_t map_tile_cache_entries = 32;   // pictures in the memory cache unless a viewer asks otherwise
constexpr int32_t map_inflight_entries = 10;     // tiles in flight at once (three download threads use three)
constexpr uint32_t map_synth_colour = 0x602020;  // a tile with no local ancestor at all
constexpr uint32_t map_fresh_border = 0x00FF00;  // ORed into a downloaded tile's frame on its first display

// Memory cache: 0 = found and copied into the picture, 1 = not (always 1
// for zoom 0 and before the first store).
int32_t map_tile_cache_get(int32_t zoom, int32_t column, int32_t row, uint32_t* picture);
void map_tile_cache_put(int32_t zoom, int32_t column, int32_t row, const uint32_t* picture);
void map_tile_cache_clear();  // every entry empty (a new tile directory)
// The cache's size in pictures (a cache made at another size is given up);
// no worker may be running.
void map_tile_cache_size(int32_t entries);
int32_t map_tile_cache_capacity();

// In-flight table. claim: 1 = the caller fetches the tile (entered, or
// the table is full and the tile is not in it), 0 = another thread
// fetches it. holds: 1 while the tile is entered.
int32_t map_inflight_claim(int32_t zoom, int32_t column, int32_t row);
void map_inflight_release(int32_t zoom, int32_t column, int32_t row);
int32_t map_inflight_holds(int32_t zoom, int32_t column, int32_t row);

// The local stores of map_view.tile_dir: 0 = the picture is made, 1 = not.
int32_t map_local_pack_tile(int32_t zoom, int32_t column, int32_t row, uint32_t* picture);
// A single tile file, then the MBTiles file when one is open.
int32_t map_local_file_tile(int32_t zoom, int32_t column, int32_t row, uint32_t* picture);
// The last resort: always makes a picture.
void map_synth_tile(int32_t zoom, int32_t column, int32_t row, uint32_t* picture);
// A downloaded tile's first display: its outer frame gets map_fresh_border.
void map_mark_fresh_tile(uint32_t* picture);

// After the settings (main thread): the tile server and the MBTiles file of
// map_view's settings, and every source of map_view.sources. program: the
// name the server is told. Fatal when the tile server cannot be used; an
// MBTiles file that cannot be opened is reported and left out.
void map_tiles_open(const char* program);
void map_tiles_close();  // after the workers have ended
