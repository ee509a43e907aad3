// Commands and status line of the first map viewer. Keys are dispatched
// from one table, which also gives the help panel its rows.
#include "mapview/map_commands.h"

#include "mapview/map_overlay.h"
#include "mapview/map_settings.h"
#include "runtime/con.h"
#include "runtime/mouse.h"
#include "runtime/text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

namespace {

// Ctrl with an arrow moves the centre by pan_fine instead (see key_pan).
constexpr int32_t pan_step = 32;        // pixels an arrow key moves the centre
constexpr int32_t pan_fine = 1;         // pixels with Ctrl
constexpr int32_t index_step_max = 999;  // M raises the max index shown up to 1000
constexpr uint32_t order_settle_ms = 100;  // the window system's own moves after a restack pass by meanwhile

// The bits returned by every command that moves the view or changes what it shows, since the
// status line describes both.
constexpr int32_t view_and_status = map_act_view | map_act_status;
constexpr int32_t key_ctrl_up = 397, key_ctrl_down = 401;
constexpr int32_t key_f1 = 315, key_f2 = 316, key_f3 = 317, key_f4 = 318, key_f5 = 319;

// fetch_xor returns the old value, so xor with 1 gives the value just stored: a flag at 0 becomes
// 1 and 1 is returned. The result is the new state only for a flag holding 0 or 1.
int32_t toggle(std::atomic<int32_t>& flag) { return flag.fetch_xor(1) ^ 1; }

// Only the hidden mode is changed; a view showing markers alone keeps showing markers.
void overlay_on() {
  if (map_view.overlay_mode.load() == map_overlay_hidden) map_view.overlay_mode.store(map_overlay_labels);
}

// What the records shown changed: the overlay comes back if it was hidden,
// and follow mode fits the view to them.
int32_t refit() {
  overlay_on();
  map_fit_view();
  return view_and_status;
}

// Works on a copy of the viewport, which map_pan clamps to the centre's range before map_view_set
// stores it. Any pan, by key or by drag, switches follow mode off.
int32_t pan(int32_t dx, int32_t dy) {
  map_viewport v = map_view_port();
  map_pan(&v, dx, dy);
  map_view_set(&v);
  map_view.follow.store(0);
  return view_and_status;
}

// map_act_view makes map_poll_input return at once, so the mouse events and the corner are not
// handled on the pass that quits.
int32_t key_quit(int32_t) {
  map_view.quit.store(1);
  return map_act_view;
}

// Cycles labels, markers, hidden, labels; any other stored mode goes to labels.
int32_t key_overlay(int32_t) {
  const int32_t m = map_view.overlay_mode.load();
  map_view.overlay_mode.store(m == map_overlay_labels ? map_overlay_markers
                              : m == map_overlay_markers ? map_overlay_hidden
                                                         : map_overlay_labels);
  return view_and_status;
}

// At the zoom limit nothing changes and 0 is returned, so neither the view nor the status line is
// rebuilt. Follow mode is left as it was, unlike the double-click zoom in map_apply_mouse.
int32_t key_zoom_in(int32_t) {
  map_viewport v = map_view_port();
  if (v.zoom >= map_zoom_max) return 0;
  map_zoom_in(&v);
  map_view_set(&v);
  return view_and_status;
}

int32_t key_zoom_out(int32_t) {
  map_viewport v = map_view_port();
  if (v.zoom <= map_zoom_min) return 0;
  map_zoom_out(&v);
  map_view_set(&v);
  return view_and_status;
}

// Only the view is rebuilt; the status line does not show the help state.
int32_t key_help(int32_t) {
  toggle(map_view.help);
  return map_act_view;
}

int32_t key_all_indexes(int32_t) {
  map_view.max_index.store(map_index_all);
  return refit();
}

// The window's place in the stack. A move by the window system since the
// last restack (it may have raised the window) starts from the front.
int32_t key_window_order(int32_t) {
  win_surface* s = &map_view.surface;
  // A move seen since the last restack resets the flag to 0, so the toggle below yields 1 and this
  // press sends the window back.
  if (s->position_changed.load()) map_view.window_back.store(0);
  const int32_t back = toggle(map_view.window_back);
  win_set_order(s, back);
  // position_changed is cleared only after the pause, so the moves the window system makes in
  // answer to win_set_order are not taken for a move of its own on the next press. The command
  // returns 0: nothing is redrawn.
  thr_sleep_ms(order_settle_ms);
  s->position_changed.store(0);
  return 0;
}

int32_t key_reading(int32_t) {
  toggle(map_view.reading);
  return view_and_status;
}

int32_t key_all_identities(int32_t) {
  map_view.show_all.store(1);
  return refit();
}

int32_t key_selected_only(int32_t) {
  // With no station selected yet, the next one is picked first, so the filter has a station to
  // show.
  if (map_view.selected.load() == 0) map_select_next_identity();
  map_view.show_all.store(0);
  return refit();
}

int32_t key_latest(int32_t) {
  map_view.max_index.store(1);
  return refit();
}

int32_t key_more_indexes(int32_t) {
  const int32_t m = map_view.max_index.load();
  // The index grows by one per press up to 1000: from 999 it becomes 1000, and at any value above
  // 999 the press does nothing and returns 0.
  if (m > index_step_max) return 0;
  map_view.max_index.store(m + 1);
  return refit();
}

int32_t key_next_identity(int32_t) {
  map_select_next_identity();
  map_view.show_all.store(0);
  return refit();
}

int32_t key_prev_identity(int32_t) {
  map_select_prev_identity();
  map_view.show_all.store(0);
  return refit();
}

int32_t key_speed_unit(int32_t) {
  toggle(map_view.speed_mph);
  overlay_on();
  return view_and_status;
}

int32_t key_grid(int32_t) {
  toggle(map_view.tile_grid);
  return map_act_view;
}

// The view is fitted after the flag flips, whichever way it went.
int32_t key_follow(int32_t) {
  toggle(map_view.follow);
  map_fit_view();
  return view_and_status;
}

int32_t key_history_longer(int32_t) {
  map_history_longer();
  return view_and_status;
}

int32_t key_history_shorter(int32_t) {
  map_history_shorter();
  return view_and_status;
}

// F1 to F4 toggle their own label lines; any other code toggles the course line, and in the table
// only F5 reaches this default.
int32_t key_label_line(int32_t code) {
  switch (code) {
    case key_f1: toggle(map_view.show_identity); break;
    case key_f2: toggle(map_view.show_index); break;
    case key_f3: toggle(map_view.show_datetime); break;
    case key_f4: toggle(map_view.show_speed); break;
    default: toggle(map_view.show_course); break;
  }
  overlay_on();
  return map_act_view;
}

int32_t key_pan(int32_t code) {
  // Plain arrows move by pan_step, the Ctrl codes by pan_fine: Ctrl+Left gives pan(-1, 0), Left
  // gives pan(-32, 0). The default case takes both Right and Ctrl+Right.
  const int32_t step = code == con_key_up || code == con_key_down || code == con_key_left || code == con_key_right
                           ? pan_step
                           : pan_fine;
  switch (code) {
    case con_key_up:
    case key_ctrl_up: return pan(0, -step);
    case con_key_down:
    case key_ctrl_down: return pan(0, step);
    case con_key_left:
    case con_key_ctrl_left: return pan(-step, 0);
    default: return pan(step, 0);
  }
}

// The station map's distance unit; the labels come back if they were hidden.
int32_t key_distance_unit(int32_t) {
  toggle(map_view.distance_miles);
  overlay_on();
  return view_and_status;
}

}  // namespace

// Each entry holds up to four key codes, tried in order by map_apply_key, so the first entry
// listing a key wins. Letters are listed in both cases so either one works. The entry with a zero
// first code ends the table and is never dispatched.
const map_key_command map_keys_a[] = {
    {{con_key_esc}, key_quit, 1, TX("Esc"), TX("quit, saving the settings")},
    {{' '}, key_overlay, 1, TX("Space"), TX("labels, markers only, nothing")},
    {{'+', '='}, key_zoom_in, 1, TX("+"), TX("zoom in")},
    {{'-', '_'}, key_zoom_out, 1, TX("-"), TX("zoom out")},
    {{'/', '?'}, key_help, 1, TX("?"), TX("this help on/off")},
    {{'A', 'a'}, key_all_indexes, 1, TX("A"), TX("every position of each track")},
    {{'B', 'b'}, key_window_order, 1, TX("B"), TX("window to the back / front")},
    {{'F', 'f'}, key_reading, 1, TX("F"), TX("reading the position log on/off")},
    {{'G', 'g'}, key_all_identities, 1, TX("G"), TX("every station")},
    {{'I', 'i'}, key_selected_only, 1, TX("I"), TX("the selected station only")},
    {{'L', 'l'}, key_latest, 1, TX("L"), TX("latest position of each station")},
    {{'M', 'm'}, key_more_indexes, 1, TX("M"), TX("one more position per track")},
    {{'N', 'n'}, key_next_identity, 1, TX("N"), TX("next station")},
    {{'P', 'p'}, key_prev_identity, 1, TX("P"), TX("previous station")},
    {{'S', 's'}, key_speed_unit, 1, TX("S"), TX("speed in mph or km/h")},
    {{'T', 't'}, key_grid, 1, TX("T"), TX("tile grid on/off")},
    {{'Z', 'z'}, key_follow, 1, TX("Z"), TX("follow the stations on/off")},
    {{'['}, key_history_longer, 1, TX("["), TX("longer history")},
    {{']'}, key_history_shorter, 1, TX("]"), TX("shorter history")},
    {{key_f1}, key_label_line, 1, TX("F1"), TX("label: station")},
    {{key_f2}, key_label_line, 1, TX("F2"), TX("label: position number")},
    {{key_f3}, key_label_line, 1, TX("F3"), TX("label: date and time")},
    {{key_f4}, key_label_line, 1, TX("F4"), TX("label: speed")},
    {{key_f5}, key_label_line, 1, TX("F5"), TX("label: course")},
    {{con_key_up, con_key_down, con_key_left, con_key_right}, key_pan, 2, TX("Arrows"), TX("move the map")},
    {{key_ctrl_up, key_ctrl_down, con_key_ctrl_left, con_key_ctrl_right}, key_pan, 2, TX("Ctrl+arrows"),
     TX("move the map by a pixel")},
    {{0}, nullptr, 0, TX(""), TX("")},
};

// The help rows after the key table: the mouse actions, after an empty leading row.
const map_help_row map_help_rows_a[] = {
    {0, TX(""), TX("")},
    {3, TX("Left drag"), TX("move the map")},
    {3, TX("Left double-click"), TX("zoom in there")},
    {3, TX("Right double-click"), TX("zoom out")},
    {3, TX("Corner"), TX("drag: window size; right click: font size")},
};
// Counted from the array itself, so rows added above are included without further change.
const int32_t map_help_rows_a_count = sizeof map_help_rows_a / sizeof map_help_rows_a[0];

// The station map's keys: those of the first viewer that apply to a list
// of stations, and its own D/S and F.
const map_key_command map_keys_b[] = {
    {{con_key_esc}, key_quit, 1, TX("Esc"), TX("quit, saving the settings")},
    {{' '}, key_overlay, 1, TX("Space"), TX("labels, dots only, nothing")},
    {{'+', '='}, key_zoom_in, 1, TX("+"), TX("zoom in")},
    {{'-', '_'}, key_zoom_out, 1, TX("-"), TX("zoom out")},
    {{'/', '?'}, key_help, 1, TX("?"), TX("this help on/off")},
    {{'A', 'a'}, key_all_indexes, 1, TX("A"), TX("every station heard")},
    {{'L', 'l'}, key_latest, 1, TX("L"), TX("the latest station only")},
    {{'M', 'm'}, key_more_indexes, 1, TX("M"), TX("one more station")},
    {{'T', 't'}, key_grid, 1, TX("T"), TX("tile grid on/off")},
    {{'Z', 'z'}, key_follow, 1, TX("Z"), TX("follow the stations on/off")},
    {{'D', 'S', 'd', 's'}, key_distance_unit, 1, TX("D S"), TX("distance in miles or km")},
    {{'F', 'f'}, key_reading, 1, TX("F"), TX("reading the station file on/off")},
    {{con_key_up, con_key_down, con_key_left, con_key_right}, key_pan, 2, TX("Arrows"), TX("move the map")},
    {{key_ctrl_up, key_ctrl_down, con_key_ctrl_left, con_key_ctrl_right}, key_pan, 2, TX("Ctrl+arrows"),
     TX("move the map by a pixel")},
    {{0}, nullptr, 0, TX(""), TX("")},
};

namespace {

// The station map's mouse rows, in the same layout as map_help_rows_a.
const map_help_row station_help_rows[] = {
    {0, TX(""), TX("")},
    {3, TX("Drag"), TX("move the map")},
    {3, TX("Double-click"), TX("zoom in there")},
    {3, TX("Right double"), TX("zoom out")},
};
// The panel's positions for its fixed label font: the title, the single
// keys, the panning keys, the mouse.
constexpr int32_t station_help_positions[map_help_columns] = {80, 63, 181, 104};

}  // namespace

// A fixed panel with its own column positions, unlike map_draw_help, which builds its panel on
// each call and passes no positions.
const map_help_panel map_station_help = {TX("mapview_b"),
                                         map_keys_b,
                                         station_help_rows,
                                         sizeof station_help_rows / sizeof station_help_rows[0],
                                         station_help_positions,
                                         0};

void map_draw_station_help() { map_draw_help_panel(&map_station_help); }

void map_draw_help() {
  // Without a viewer the title is empty and the first viewer's key table is listed.
  const map_help_panel p{map_view.viewer != nullptr ? map_view.viewer->title : TX(""),
                         map_view.viewer != nullptr ? map_view.viewer->keys : map_keys_a,
                         map_help_rows_a,
                         map_help_rows_a_count,
                         nullptr,
                         1};
  map_draw_help_panel(&p);
}

// A linear scan of the current viewer's table. The inner loop stops at the first zero code, so a
// key code of 0 never matches and returns 0, like any key the table lacks. The command's map_act_
// bits are returned unchanged.
int32_t map_apply_key(int32_t key) {
  const map_key_command* table = map_view.viewer != nullptr ? map_view.viewer->keys : map_keys_a;
  for (const map_key_command* k = table; k->codes[0] != 0; k++)
    for (int32_t i = 0; i < 4 && k->codes[i] != 0; i++)
      if (k->codes[i] == key) return k->act(key);
  return 0;
}

// Drag state: the left button pressed on the map (not in the corner, which
// keeps its own). Any left release ends the drag, whatever keys were held.
int32_t map_apply_mouse(int32_t code, int32_t x, int32_t y) {
  // Only the release is compared without modifier bits; every other event below must match its
  // code exactly, modifiers included.
  if ((code & ~win_ev_modifiers) == win_ev_left_up) {
    const bool was = map_view.dragging != 0;
    map_view.dragging = 0;
    // A release at the very pixel of the press turns follow back on when follow was on at the
    // press and the viewer allows it, even if moves in between panned and cleared it. Only the
    // status line changes, since the view is where the drag left it.
    if (was && map_view.viewer != nullptr && map_view.viewer->release_restores_follow && x == map_view.press_x &&
        y == map_view.press_y && map_view.follow_at_press) {
      map_view.follow.store(1);
      return map_act_status;
    }
    return 0;
  }
  switch (code) {
    case win_ev_left_down:
      map_view.dragging = 1;
      map_view.drag_x = map_view.press_x = x;
      map_view.drag_y = map_view.press_y = y;
      map_view.follow_at_press = map_view.follow.load();
      return 0;
    case win_ev_move: {
      // Without a drag a move still changes the pointer's position shown in the status line.
      if (!map_view.dragging) return map_act_status;
      // Old minus new, so the map moves with the pointer: dragging from x 110 to 120 gives dx -10,
      // and the centre moves 10 pixels left.
      const int32_t dx = map_view.drag_x - x, dy = map_view.drag_y - y;
      map_view.drag_x = x;
      map_view.drag_y = y;
      return pan(dx, dy);
    }
    case win_ev_left_double: {
      map_view.dragging = 0;
      map_viewport v = map_view_port();
      if (v.zoom >= map_zoom_max) return 0;
      map_zoom_in_at(&v, x, y);
      map_view_set(&v);
      map_view.follow.store(0);
      // Cleared too, so the release that follows the double-click cannot turn follow back on.
      map_view.follow_at_press = 0;
      return view_and_status;
    }
    case win_ev_right_double: {
      map_view.dragging = 0;
      map_viewport v = map_view_port();
      if (v.zoom <= map_zoom_min) return 0;
      map_zoom_out(&v);
      map_view_set(&v);
      map_view.follow.store(0);
      return view_and_status;
    }
    default: return 0;
  }
}

int32_t map_apply_corner() {
  win_surface* s = &map_view.surface;
  int32_t changed = 0;
  const int32_t steps = s->corner_steps.load();
  const bool corner = map_view.viewer == nullptr || map_view.viewer->resizable;
  // corner_steps holds the requested font height. It is clamped to the font range and written
  // back, so a request beyond the range is stored at the limit and matches the font height on the
  // next call.
  if (corner && steps != map_view.label_font.height) {
    // The font is freed and rebuilt with its glyph cache under tile_lock, so any holder of that
    // lock never sees it between free and create.
    thr_lock(&map_view.tile_lock);
    const int32_t h = steps < map_font_min ? map_font_min : steps > map_font_max ? map_font_max : steps;
    s->corner_steps.store(h);
    s->corner_size.store(4 * h);
    // When the clamped height equals the current one no font is made, yet changed is still set.
    if (h != map_view.label_font.height) {
      map_view.font_height = h;
      win_font_free(s, &map_view.label_font);
      win_font_create(s, &map_view.label_font, map_label_face(), h, map_font_weight, 0, 0);
      map_build_glyph_cache(&map_view.label_font);
    }
    thr_unlock(&map_view.tile_lock);
    changed = 1;
  }
  const int32_t rw = s->requested_width.load(), rh = s->requested_height.load();
  const int32_t w = s->width.load(), h = s->height.load();
  // A zero request means no request for that side. After win_resize the requests are set to the
  // size obtained, so the same request is not applied again.
  if ((rw != 0 && rw != w) || (rh != 0 && rh != h)) {
    thr_lock(&map_view.tile_lock);
    win_resize(s, rw != 0 ? rw : w, rh != 0 ? rh : h);
    s->requested_width.store(s->width.load());
    s->requested_height.store(s->height.load());
    thr_unlock(&map_view.tile_lock);
    map_fit_view();
    map_view.status_dirty.store(1);
    return 1;
  }
  // A nonzero answer from win_grip counts as a change, as the grip's expiry needs a redraw.
  if (win_grip(s)) return 1;
  return changed;
}

int32_t map_poll_input() {
  int32_t acts = 0;
  // exchange(0) consumes the close request, so one click of the close button gives one Esc.
  if (map_view.surface.close_requested.exchange(0)) acts |= map_apply_key(con_key_esc);
  for (int32_t key; (key = con_poll_key_idle()) != -1;) acts |= map_apply_key(key);
  if (acts & map_act_status) map_view.status_dirty.store(1);
  if (acts & map_act_view) return 1;
  int32_t x = 0, y = 0;
  for (int32_t code; (code = win_next_event(&map_view.surface, &x, &y)) != 0;) acts |= map_apply_mouse(code, x, y);
  if (acts & map_act_status) map_view.status_dirty.store(1);
  // map_apply_corner is evaluated first, so it runs on every pass that reaches this line, whatever
  // the mouse events returned.
  return (map_apply_corner() || (acts & map_act_view)) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Status line

namespace {

// Appends a formatted part, never beyond size.
template <class... A>
void part(char* out, int32_t size, int32_t* n, txt_stored fmt, A... a) {
  // Once the text reaches size - 1 characters, further parts are dropped. The argument array has
  // an extra zero entry, so it is never of zero length when a part takes no arguments.
  if (*n >= size - 1) return;
  const txt_arg args[sizeof...(A) + 1] = {txt_pack(a)..., txt_arg{0}};
  *n += txt_vformat_n(out + *n, size - *n, fmt, args, sizeof...(A));
}

// The pointer's geographic position (or the outside word), then the zoom
// and follow mode: the status line's last parts in both viewers.
void pointer_part(char* out, int32_t size, int32_t* n) {
  const map_viewport v = map_view_port();
  int32_t px = 0, py = 0;
  win_mouse_position(&map_view.surface, &px, &py);
  // The inverse of map_window_x: with width 800 and centre x 1000, window x 400 is world x 1000.
  const int64_t wx = int64_t{px} + v.centre_x - v.width / 2, wy = int64_t{py} + v.centre_y - v.height / 2;
  const int64_t world = map_world_size(v.zoom);
  // Coordinates outside the world square at this zoom show the outside word instead of a position.
  if (wx < 0 || wy < 0 || wx >= world || wy >= world)
    part(out, size, n, TX(" | outside the map"));
  else
    part(out, size, n, TX(" | %.5i %.5i"), map_y_to_lat(static_cast<int32_t>(wy), v.zoom),
         map_x_to_lon(static_cast<int32_t>(wx), v.zoom));
  part(out, size, n, TX(" | zoom %i%s"), v.zoom, map_view.follow.load() ? TX(" follow") : TX(""));
}

}  // namespace

void map_status_text(char* out, int32_t size) {
  int32_t n = 0;
  // Emptied first, so a buffer too small for any part still holds an empty string.
  out[0] = 0;
  const map_store* st = map_view.store.load();
  part(out, size, &n, TX("%s"), map_view.viewer != nullptr ? map_view.viewer->title : TX(""));
  if (!map_view.reading.load()) part(out, size, &n, TX(" [log not read]"));
  part(out, size, &n, TX(" | %i stations"), st != nullptr ? st->identities.load() : 0);
  // With every station shown the total of reports is given; otherwise the selected station's
  // identity and its own count.
  if (map_view.show_all.load()) {
    part(out, size, &n, TX(" | %i reports"), st != nullptr ? st->count.load() : 0);
  } else {
    char id[map_identity_text_max];
    map_identity_text(map_view.selected.load(), map_view.selected_is_address.load(), id);
    part(out, size, &n, TX(" | %s: %i reports"), id, map_view.selected_count.load());
  }
  const int32_t max_index = map_view.max_index.load();
  // map_index_all and above read as whole tracks, 1 as the latest position only, and any other
  // value as the last that many positions.
  if (max_index >= map_index_all)
    part(out, size, &n, TX(" | whole tracks"));
  else if (max_index == 1)
    part(out, size, &n, TX(" | latest only"));
  else
    part(out, size, &n, TX(" | last %i"), max_index);
  char history[32];
  map_format_history(map_view.history_minutes.load(), history);
  part(out, size, &n, TX(" | %s"), history);
  pointer_part(out, size, &n);
}

// Title, the reading-off marker, the stations (the records less the home),
// the max index shown, the pointer's position, the zoom and follow mode.
void map_station_status_text(char* out, int32_t size) {
  int32_t n = 0;
  out[0] = 0;
  const map_station_store* st = map_view.stations.load();
  part(out, size, &n, TX("%s"), map_view.viewer != nullptr ? map_view.viewer->title : TX(""));
  if (!map_view.reading.load()) part(out, size, &n, TX(" [station file not read]"));
  const int32_t records = st != nullptr ? st->count.load() : 0;
  // One record is the home, so 5 records show as 4 stations; one record or none shows as 0.
  part(out, size, &n, TX(" | %i stations"), records > 1 ? records - 1 : 0);
  const int32_t max_index = map_view.max_index.load();
  if (max_index >= map_index_all)
    part(out, size, &n, TX(" | all"));
  else if (max_index == 1)
    part(out, size, &n, TX(" | latest"));
  else
    part(out, size, &n, TX(" | last %i"), max_index);
  pointer_part(out, size, &n);
}
