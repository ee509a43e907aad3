// The map viewers' process-wide record and the view operations every part
// of a viewer shares.
#include "mapview/map_view.h"

map_view_record map_view;

// The fields are loaded one by one with relaxed order, so one result may mix a zoom, centre and
// surface size from different moments; the next pass corrects such a view.
map_viewport map_view_port() {
  map_viewport v;
  v.zoom = map_view.zoom.load(std::memory_order_relaxed);
  v.centre_x = map_view.centre_x.load(std::memory_order_relaxed);
  v.centre_y = map_view.centre_y.load(std::memory_order_relaxed);
  v.width = map_view.surface.width.load(std::memory_order_relaxed);
  v.height = map_view.surface.height.load(std::memory_order_relaxed);
  return v;
}

// Only zoom and centre are written; the viewport's width and height stay the surface's.
void map_view_set(const map_viewport* v) {
  map_view.zoom.store(v->zoom, std::memory_order_relaxed);
  map_view.centre_x.store(v->centre_x, std::memory_order_relaxed);
  map_view.centre_y.store(v->centre_y, std::memory_order_relaxed);
}

void map_fit_view() {
  if (!map_view.follow.load() || map_view.overlay_mode.load() == map_overlay_hidden) return;
  if (map_view.viewer == nullptr || map_view.viewer->fit_bounds == nullptr) return;
  map_geo_bounds b;
  // The box is reset before the viewer's fit_bounds fills it, and the view is stored only when
  // map_fit_view(&v, &b) returns true.
  map_bounds_reset(&b);
  map_view.viewer->fit_bounds(&b);
  map_viewport v = map_view_port();
  if (map_fit_view(&v, &b)) map_view_set(&v);
}

// The station map calls this first and then overrides follow, max_index and its own bearing and
// distance fields.
void map_view_start_values() {
  map_view.follow.store(0);
  map_view.overlay_mode.store(map_overlay_labels);
  map_view.show_identity.store(1);
  map_view.show_index.store(1);
  map_view.show_datetime.store(1);
  map_view.show_speed.store(1);
  map_view.show_course.store(0);
  map_view.speed_mph.store(1);
  map_view.tile_grid.store(0);
  map_view.help.store(0);
  map_view.window_back.store(0);
  map_view.max_index.store(map_index_all);
  map_view.selected.store(0);
  map_view.selected_is_address.store(0);
  map_view.show_all.store(1);
  map_view.selected_count.store(0);
  map_view.history_minutes.store(map_history_all);
  map_view.reading.store(1);
  map_view.force_reload.store(0);
}

txt_stored map_label_face() { return TX("DejaVu Sans"); }
