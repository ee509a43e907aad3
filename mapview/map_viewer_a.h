// The first map viewer's choices for the spine (map_spine.h).
#pragma once
#include "mapview/map_view.h"

extern const map_viewer map_viewer_a;
