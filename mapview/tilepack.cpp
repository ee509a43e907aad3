// tilepack: packs a directory of single tile files into pack files.
//
//   tilepack <source dir> [<tile dir>]
//
// Reads every <source dir>/<z>/<x>/<y>.png (zoom 0..18, column and row
// below 2^z) and writes, per zoom and column, <tile dir>/pack/<z>/<x>.idx
// and .dat, which the map viewers read before they look for single files.
// The tile directory defaults to the source directory. A tile of one colour
// takes only its index entry; any other is stored as its image without the
// signature and header. Tiles that do not decode, or are too large for a
// pack record, are named and left out.
//
// Exit code: 0 done (tiles may have been left out), 1 a pack file could not
// be written, 2 wrong arguments.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "mapview/map_geo.h"
#include "mapview/tile_decode.h"
#include "mapview/tile_store.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;

std::string tilepack_source;
std::string tilepack_target;

struct counts {
  int32_t columns = 0;
  int32_t records = 0;
  int32_t one_colour = 0;
  int32_t left_out = 0;
};

// A directory or file name made of decimal digits only, below limit; -1 otherwise.
int64_t number_name(const std::string& name, int64_t limit) {
  if (name.empty() || name.size() > 9) return -1;
  int64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v < limit ? v : -1;
}

// Rows of the column directory that hold a tile file, ascending.
std::vector<int32_t> tile_rows(const fs::path& column_dir, int32_t zoom) {
  std::vector<int32_t> rows;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(column_dir, ec)) {
    if (!e.is_regular_file(ec) || e.path().extension() != txt_decipher(TX(".png"))) continue;
    const int64_t row = number_name(e.path().stem().string(), int64_t{1} << zoom);
    if (row >= 0) rows.push_back(static_cast<int32_t>(row));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

bool read_file(const fs::path& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Packs one column; false when its pack files could not be written. The
// files are made at the first tile kept, which gives the index its first row.
bool pack_column(const fs::path& column_dir, int32_t zoom, int32_t column, counts* n) {
  map_pack_writer w;
  bool created = false;
  int32_t r = 0;
  std::vector<uint8_t> file;
  static uint32_t picture[map_tile_pixels];
  for (int32_t row : tile_rows(column_dir, zoom)) {
    const fs::path path = column_dir / (std::to_string(row) + txt_decipher(TX(".png")));
    if (!read_file(path, &file) || file.size() > map_tile_file_max) {
      txt_print(TX("tilepack: %i/%i/%i: unreadable or over %u bytes, left out\n"), zoom, column, row,
                map_tile_file_max);
      n->left_out++;
      continue;
    }
    const uint32_t len = static_cast<uint32_t>(file.size());
    const int32_t code = map_decode_tile_file(file.data(), len, picture);
    if (code != map_decode_ok) {
      map_decode_report(code, zoom, column, row);
      txt_print(TX("tilepack: %i/%i/%i left out\n"), zoom, column, row);
      n->left_out++;
      continue;
    }
    uint32_t colour = 0;
    const bool one_colour = map_picture_one_colour(picture, &colour);
    if (!one_colour && len - map_image_header_bytes > map_pack_record_max) {
      txt_print(TX("tilepack: %i/%i/%i: image over 65,535 bytes after its header, left out\n"), zoom, column, row);
      n->left_out++;
      continue;
    }
    if (!created) {
      r = map_pack_create(&w, tilepack_target.c_str(), zoom, column, row);
      created = true;
    }
    if (r != 0) break;
    if (one_colour) {
      r = map_pack_add_colour(&w, row, colour);
      n->one_colour++;
    } else {
      r = map_pack_add_record(&w, row, file.data() + map_image_header_bytes, len - map_image_header_bytes);
      n->records++;
    }
  }
  if (!created) return true;
  const int32_t closed = map_pack_close(&w);
  if (r == 0) r = closed;
  if (r != 0) {
    txt_print(TX("tilepack: pack files of column %i/%i not written (code %i)\n"), zoom, column, r);
    return false;
  }
  n->columns++;
  return true;
}

int32_t tilepack_main() {
  counts n;
  bool written = true;
  std::error_code ec;
  fs::create_directories(tilepack_target, ec);  // the pack directories inside it are the writer's
  for (int32_t zoom = map_zoom_min; zoom <= map_zoom_max; zoom++) {
    const fs::path zoom_dir = fs::path(tilepack_source) / std::to_string(zoom);
    if (!fs::is_directory(zoom_dir, ec)) continue;
    std::vector<int32_t> columns;
    for (const fs::directory_entry& e : fs::directory_iterator(zoom_dir, ec)) {
      const int64_t column = number_name(e.path().filename().string(), int64_t{1} << zoom);
      if (column >= 0 && e.is_directory(ec)) columns.push_back(static_cast<int32_t>(column));
    }
    std::sort(columns.begin(), columns.end());
    for (int32_t column : columns) {
      written = pack_column(zoom_dir / std::to_string(column), zoom, column, &n) && written;
    }
  }
  txt_print(TX("tilepack: %i column%1p packed, %i tile image%1p, %i one-colour tile%1p, %i left out\n"), n.columns,
            n.records, n.one_colour, n.left_out);
  return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    txt_fprint(fs_from_fd(2), TX("usage: tilepack <source dir> [<tile dir>]\n"));
    return 2;
  }
  tilepack_source = argv[1];
  tilepack_target = argc == 3 ? argv[2] : argv[1];
  return con_run_program(argc, argv, tilepack_main);
}
