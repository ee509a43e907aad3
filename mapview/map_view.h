// The map viewers' process-wide record, map_view, and the choices through
// which a viewer program plugs its own data, settings, keys and overlay into
// the shared spine (map_spine.h).
//
// Threads (map_spine.h): the main thread (input, view changes, reloads, the
// tile list), eight workers (status, memory tiles, pack tiles, file tiles,
// three downloads, redraw) and the window surface's own thread. Fields that
// one thread writes and others read are atomics; the tile-list lock guards
// the tile list, the worker count, the overlay drawing, the swap of the
// record store and the label font while it is rebuilt. The view (zoom,
// centre) is written by the main thread only; a reader may see a zoom and a
// centre from two moments for one pass, which the next pass corrects.
#pragma once
#include <atomic>
#include <cstdint>

#include "mapview/map_geo.h"
#include "mapview/map_lines.h"
#include "mapview/map_positions.h"
#include "mapview/map_stations.h"
#include "runtime/con.h"
#include "runtime/draw.h"
#include "runtime/thr.h"
#include "runtime/win.h"

constexpr int32_t map_text_max = 1024;     // bytes of a path or settings text with its terminator
constexpr int32_t map_thread_count = 8;    // workers of the spine
constexpr int32_t map_overlay_hidden = 0;  // overlay modes
constexpr int32_t map_overlay_markers = 1;
constexpr int32_t map_overlay_labels = 2;
constexpr int32_t map_font_min = 6;        // label font height, pixels
constexpr int32_t map_font_max = 48;
constexpr int32_t map_side_min = 100;      // window client size, pixels
constexpr int32_t map_side_max = 4000;
constexpr uint32_t map_open_read = 0;      // fs_open mode: reading only
constexpr int32_t map_font_weight = 400;   // label font: normal weight

// Results of a key's or a mouse action's command (bits).
constexpr int32_t map_act_view = 1;    // the view changed: pending tiles are cancelled, the list rebuilt
constexpr int32_t map_act_status = 2;  // the status line must be rebuilt

// A tile picture's source, as the tile workers call it: 0 = the picture
// (65,536 words) is made, 1 = not found here.
typedef int32_t (*map_tile_source)(int32_t zoom, int32_t column, int32_t row, uint32_t* picture);
// The tile server's source: the same, with a work area of the calling
// download thread's own (map_tile_sources.download_area bytes).
// Keeps a downloaded tile's picture where the memory source finds it.
typedef void (*map_tile_keep)(int32_t zoom, int32_t column, int32_t row, const uint32_t* picture);
typedef int32_t (*map_tile_fetch)(int32_t zoom, int32_t column, int32_t row, uint32_t* picture, void* area);

// The tile pipeline's sources. Each worker asks its own; what no source has
// is made by the last resort. The spine starts with sources that find
// nothing and a last resort that paints the tile white; map_tiles_open
// (map_tiles.h) puts in the real stores. They are set before the workers
// start and not changed while they run.
struct map_tile_sources {
  map_tile_source memory;    // in-memory cache (memory tile thread, under the tile-list lock)
  map_tile_source pack;      // pack files (pack tile thread)
  map_tile_source file;      // single tile files (file tile thread)
  map_tile_fetch download;   // the tile server (download threads, no lock held)
  map_tile_keep keep;        // a downloaded tile, before its download counts as ended
  uint32_t download_area;    // bytes of each download thread's work area (mem_alloc, at its start)
  void (*last_resort)(int32_t zoom, int32_t column, int32_t row, uint32_t* picture);  // always makes one
};

// One key command: its codes, what it does, and its help row.
struct map_key_command {
  int32_t codes[4];             // key codes (0 ends the list)
  int32_t (*act)(int32_t code);  // map_act_ bits
  int32_t help_column;          // help panel column: 1 single keys, 2 panning keys
  txt_stored keys;              // help: the key(s)
  txt_stored what;              // help: what they do
};

// A help row that is not a key command (title, blank lines, mouse actions).
struct map_help_row {
  int32_t column;   // 0 title or blank (drawn in the title colour), 3 mouse
  txt_stored keys;
  txt_stored what;
};

// What a viewer program chooses; the spine calls these on the threads named.
struct map_viewer {
  txt_stored title;                   // program title: banner and status line
  txt_stored banner;                  // the start-up line after the title: what the map shows
  void (*start_values)();             // main thread, before the settings
  void (*read_settings)();            // main thread; fatal when unusable
  void (*allocate)();                 // main thread, after the settings: the record store
  void (*write_settings)();           // main thread, at exit
  int32_t (*reload)();                // main loop: 1 = records rebuilt
  void (*fit_bounds)(map_geo_bounds* b);  // main thread: box of the records follow mode fits
  void (*draw_overlay)();             // redraw thread, tile-list lock held
  void (*draw_help)();                // redraw thread, tile-list lock held
  void (*status_text)(char* out, int32_t size);  // status thread
  const map_key_command* keys;        // key table, ended by an entry without codes
  int32_t resizable;                  // frame sizing and the resize corner
  int32_t release_restores_follow;    // a click without movement turns follow mode back on
  int32_t strict_texts;               // a damaged stored text ends the program (crash path)
  con_ctrl_handler console_events;    // console control events; null: the system's own handling
  int32_t tile_cache_entries;         // pictures in the memory tile cache
  int32_t glyph_cache;                // labels drawn from a coverage cache of the font (else surface text)
};

// The one process-wide record.
struct map_view_record {
  // ---- view (main thread writes) ----
  std::atomic<int32_t> zoom;      // 0..18
  std::atomic<int32_t> centre_x;  // world pixels at zoom of the window centre, within [-W, 2W)
  std::atomic<int32_t> centre_y;
  std::atomic<int32_t> follow;    // follow mode: the view fits the shown records
  // (width and height are the surface's)

  // ---- display toggles ----
  std::atomic<int32_t> overlay_mode;   // map_overlay_hidden / _markers / _labels
  std::atomic<int32_t> show_identity;  // label lines
  std::atomic<int32_t> show_index;
  std::atomic<int32_t> show_datetime;
  std::atomic<int32_t> show_speed;
  std::atomic<int32_t> show_course;
  std::atomic<int32_t> speed_mph;      // 1 miles per hour, 0 kilometres per hour
  std::atomic<int32_t> tile_grid;      // tile borders and labels, from the next tile list
  std::atomic<int32_t> help;           // help panel shown
  std::atomic<int32_t> window_back;    // the window was last sent to the back

  // ---- record selection ----
  std::atomic<int32_t> max_index;            // index from newest shown up to; map_index_all
  std::atomic<uint32_t> selected;            // identity; 0 none
  std::atomic<int32_t> selected_is_address;
  std::atomic<int32_t> show_all;             // every identity, else only the selected one
  std::atomic<int32_t> selected_count;       // records of the selected identity

  // ---- position data ----
  std::atomic<int32_t> history_minutes;  // records younger than this; above map_history_top: all
  std::atomic<int32_t> reading;          // the log is read
  std::atomic<int32_t> force_reload;
  std::atomic<map_store*> store;         // the store shown; swapped under the tile-list lock
  map_store* spare;                      // main thread: the next rebuild goes here
  int64_t cut_off;                       // main thread: seconds count of the last reload's cut-off
  map_file_stamp log_stamp;              // main thread: the log at the last reload

  // ---- stations (the station map) ----
  std::atomic<map_station_store*> stations;  // the store shown; swapped under the tile-list lock
  map_station_store* stations_spare;         // main thread: the next reload goes here
  map_file_stamp station_stamp;              // main thread: the station file at the last reload
  std::atomic<int32_t> distance_miles;       // 1 miles, 0 kilometres
  std::atomic<int32_t> bearing_shown;        // the information line holds the bearing ...
  std::atomic<int32_t> bearing_first;        // ... before the distance

  // ---- tiles ----
  ticket_lock tile_lock;                 // tile-list lock
  map_tile_slot tiles[map_tile_list_max];
  std::atomic<int32_t> tile_count;       // slots of the current list
  std::atomic<int32_t> generation;       // grows by 1 for each list
  std::atomic<int32_t> workers;          // workers running (tile-list lock)
  std::atomic<int32_t> downloaded;       // tile files written by the downloads
  map_tile_sources sources;

  // ---- control ----
  std::atomic<int32_t> quit;
  std::atomic<int32_t> status_dirty;
  thr_handle threads[map_thread_count];  // main thread, in start order
  win_font label_font;                   // labels and help panel; rebuilt under the tile-list lock
  win_font tile_font;                    // tile labels of the grid; never changes while workers run

  // ---- settings ----
  int32_t font_height;                   // label font, pixels
  char tile_dir[map_text_max];
  char log_dir[map_text_max];            // as the settings file gives it
  char log_path[map_text_max];
  char station_dir[map_text_max];        // as the settings file gives it
  char station_path[map_text_max];
  char tile_url[map_text_max];           // tile server URL template; empty: the default server
  char mbtiles_path[map_text_max];       // MBTiles file; empty: none
  uint32_t fetch_deadline_ms;            // one tile fetch, connecting to the reply's end
  int32_t tile_lines;                    // optional tile lines the settings file held (0..3)
  int32_t fetch_deadline_given;          // the deadline line held a number

  // ---- mouse drag (main thread) ----
  int32_t dragging;
  int32_t drag_x, drag_y;                // last pointer position
  int32_t press_x, press_y;
  int32_t follow_at_press;

  const map_viewer* viewer;
  win_surface surface;                   // the map window; width and height are the view's
};
extern map_view_record map_view;

// The view as the geometry takes it, and back.
map_viewport map_view_port();
void map_view_set(const map_viewport* v);
// Fits zoom and centre to the viewer's records when follow mode is on and
// the overlay is not hidden.
void map_fit_view();
// The first viewer's start values of the toggles and the selection.
void map_view_start_values();
// Face name of the label font.
txt_stored map_label_face();
