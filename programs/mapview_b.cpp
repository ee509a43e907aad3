// mapview_b: the map of the stations that the receivers hear, read from
// their station file.
#include "mapview/map_spine.h"
#include "mapview/map_viewer_b.h"
#include "runtime/con.h"

namespace {
int32_t run() { return map_main(&map_viewer_b); }
}  // namespace

int main(int argc, char** argv) { return con_run_program(argc, argv, run); }
