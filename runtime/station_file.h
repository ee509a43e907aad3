// The station file: the receivers' station list writes it, the station map
// viewer reads it. One line per change of the station heard, eight words
// separated by blanks, texts in double quotes:
//     latitude longitude distance MHz "name" "text" "short a" "short b"
// A line whose name is the home marker starts the list anew (its position is
// the receiver's); one whose name is the list-end marker says that no station
// is heard on the tuned frequency.
#pragma once
#include "runtime/stored_text.h"

#define STATION_FILE_NAME TX("stations.txt")   // written in the receiver's working directory
#define STATION_HOME_MARKER TX("*home*")       // name word of the home line
#define STATION_END_MARKER TX("*none*")        // name word of a list-end line
constexpr int32_t station_file_limit = 65536;  // bytes; a longer file starts over with the home line
