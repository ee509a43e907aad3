// mapview_a: the map of moving stations from a position log.
#include "mapview/map_spine.h"
#include "mapview/map_viewer_a.h"
#include "runtime/con.h"

namespace {
int32_t run() { return map_main(&map_viewer_a); }
}  // namespace

int main(int argc, char** argv) { return con_run_program(argc, argv, run); }
