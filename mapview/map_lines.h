// Text files that another program keeps writing, as the map viewers read
// them: the position log and the station file. A file is looked up first;
// its stamp (write time, size and identity) says whether it changed since the
// last reading. It is then read in blocks and cut into lines.
//
// A line ends at its line feed; carriage returns are dropped. What follows
// the last line feed is a line still being written and is not handed out:
// the next reading, once the file has changed, gets it whole. A line longer
// than map_line_max bytes is handed out as too long, its first bytes kept.
//
// Results: 0 for success unless an operation says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/rt_types.h"

constexpr int32_t map_line_max = 1023;     // bytes of a line without its line feed
constexpr int32_t map_line_block = 65536;  // bytes read from the file at a time

// What a file looked like when it was read: a change of any part means new content.
struct map_file_stamp {
  int64_t mtime;     // seconds
  int32_t mtime_ns;
  uint64_t size;     // bytes
  uint64_t file_id;  // a file replaced under the same name differs
  int32_t seen;      // 0 before the first reading
};

// A file's path: the directory, a separator unless it ends in one, then the
// name (an empty directory is the working directory). out: size bytes;
// false when the path would not fit.
bool map_file_path(const char* dir, const char* name, char* out, size_t size);

// The file's stamp now: 0, or 1 when there is no such file.
int32_t map_file_look(const char* path, map_file_stamp* out);
bool map_file_same(const map_file_stamp* a, const map_file_stamp* b);

enum map_line_got : int32_t {
  map_got_none = 0,      // no further complete line
  map_got_line = 1,      // a whole line
  map_got_too_long = 2,  // a line longer than map_line_max: its first bytes
};

struct map_line_reader {
  fs_handle handle;
  int32_t pos, end;  // unread bytes of block
  bool at_end;
  char block[map_line_block];
};

void map_line_start(map_line_reader* r, fs_handle h);
// The next line into out (map_line_max + 1 bytes, terminated).
map_line_got map_line_next(map_line_reader* r, char* out);
