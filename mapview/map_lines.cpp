// Files another program keeps writing, read line by line (map_lines.h).
#include "mapview/map_lines.h"

#include <cstring>

#include "runtime/fs.h"

// Needs dir, an optional backslash, name and a terminator: dir "logs" and name "a.txt" need 4 + 1
// + 5 + 1 = 11 bytes, so size 10 returns false with out untouched.
bool map_file_path(const char* dir, const char* name, char* out, size_t size) {
  const size_t d = strlen(dir), n = strlen(name);
  const bool sep = d > 0 && dir[d - 1] != '\\' && dir[d - 1] != '/';
  if (d + (sep ? 1 : 0) + n + 1 > size) return false;
  memcpy(out, dir, d);
  if (sep) out[d] = '\\';
  memcpy(out + d + (sep ? 1 : 0), name, n + 1);
  return true;
}

int32_t map_file_look(const char* path, map_file_stamp* out) {
  fs_search* search = nullptr;
  fs_find_data found{};
  // Any nonzero result of fs_find is reported as 1; the search is closed at once, as only the
  // first match's stamp is kept.
  if (fs_find(path, 1, &search, &found) != 0) return 1;
  fs_find_close(search);
  *out = map_file_stamp{found.mtime, found.mtime_ns, found.size, found.file_id, 1};
  return 0;
}

bool map_file_same(const map_file_stamp* a, const map_file_stamp* b) {
  // An unseen stamp never equals another, so the first reading always counts as a change.
  return a->seen && b->seen && a->mtime == b->mtime && a->mtime_ns == b->mtime_ns && a->size == b->size &&
         a->file_id == b->file_id;
}

void map_line_start(map_line_reader* r, fs_handle h) {
  r->handle = h;
  r->pos = r->end = 0;
  r->at_end = false;
}

map_line_got map_line_next(map_line_reader* r, char* out) {
  int32_t n = 0;
  bool too_long = false;
  for (;;) {
    // A line may span blocks: n keeps growing across refills until a feed is found.
    if (r->pos == r->end) {
      if (r->at_end) return map_got_none;
      const int32_t got = fs_read(r->handle, r->block, map_line_block);
      // Bytes gathered since the last feed are dropped here, so an unfinished last line is never
      // returned.
      if (got <= 0) {
        r->at_end = true;
        return map_got_none;
      }
      r->pos = 0;
      r->end = got;
    }
    const char* from = r->block + r->pos;
    const char* feed = static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(r->end - r->pos)));
    const int32_t chunk = static_cast<int32_t>(feed != nullptr ? feed - from : r->end - r->pos);
    for (int32_t i = 0; i < chunk; i++) {
      // Carriage returns are skipped anywhere in the line, not only before the feed.
      if (from[i] == '\r') continue;
      if (n < map_line_max)
        out[n++] = from[i];
      else
        too_long = true;
    }
    r->pos += chunk;
    if (feed != nullptr) {
      // Steps past the feed so the next call starts on the following line.
      r->pos++;
      out[n] = 0;
      return too_long ? map_got_too_long : map_got_line;
    }
  }
}
