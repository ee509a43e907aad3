// Files and directories (files.cpp). File names are plain or stored texts;
// every '\' in a name becomes '/' before use.
// Results: int32 operations return 0 for success, otherwise the system's
// error code; fs_read and fs_write return the bytes moved.
#pragma once
#include <atomic>
#include "runtime/rt_types.h"

constexpr uint32_t fs_read_access = 1;   // mode bits of fs_open beyond the three fixed modes
constexpr uint32_t fs_write_access = 2;

int32_t fs_create(txt_in name, uint32_t extra_flags, fs_handle* out);
int32_t fs_open(txt_in name, uint32_t mode, fs_handle* out);
int32_t fs_open_shared(txt_in name, uint32_t mode, fs_handle* out);
int32_t fs_close(fs_handle h);
int32_t fs_read(fs_handle h, void* buf, uint32_t count);
int32_t fs_read_checked(fs_handle h, void* buf, uint32_t count);
int32_t fs_write(fs_handle h, const void* bytes, uint32_t count);
// The same write where a short write is the caller's to handle (a recording
// on a full disk): returns the bytes written, never fatal.
int32_t fs_write_soft(fs_handle h, const void* bytes, uint32_t count);
int32_t fs_read_line(fs_handle h, char* buf, int32_t size);
void fs_seek(fs_handle h, int32_t pos_low, int32_t pos_high);
int64_t fs_tell(fs_handle h);
int32_t fs_is_disk(fs_handle h);
int32_t fs_full_path(txt_in name, char* out);
int32_t fs_delete(txt_in name);
int32_t fs_move(txt_in existing, txt_in new_name);
// Renames over new_name when it exists, in one step: a reader sees either the
// old file or the new one, never a mix and never none.
int32_t fs_replace(txt_in existing, txt_in new_name);
// Waits until what was written through the handle is on the disk.
int32_t fs_flush(fs_handle h);
int32_t fs_make_dir(txt_in name);
int32_t fs_is_file(txt_in path);
int fs_fd(fs_handle h);          // the descriptor behind a real handle, -1 otherwise
fs_handle fs_from_fd(int fd);

extern std::atomic<bool> fs_short_write_report;  // the first short write is fatal while set
// errno of the calling thread's last failed open, create, delete, move or
// search (ENOENT = 2 matches the system's "file not found" code).
int32_t fs_last_error();

struct fs_search;
struct fs_find_data {
  char name[262];
  uint32_t attributes;  // 0x10 directory, 0x80 normal file
  uint64_t size;
  int64_t mtime;        // seconds since 1970
  int32_t mtime_ns;     // and nanoseconds: two writes within a second differ
  uint64_t file_id;     // the file's identity on its volume (a file replaced under the same name differs)
};
int32_t fs_find(txt_in pattern, int32_t first, fs_search** search, fs_find_data* data);
void fs_find_close(fs_search* search);

void fs_name_register(fs_handle h, txt_in name);
char* fs_name_of(fs_handle h, char* out);

struct fs_reader {
  fs_handle handle;
  int64_t buffer_pos;
  int64_t read_pos;
  uint32_t buffered;
  uint32_t consumed;
  uint8_t buffer[65536];
};
void fs_reader_init(fs_reader* r, fs_handle h);
int32_t fs_reader_read(fs_reader* r, void* buf, uint32_t count);
int32_t fs_reader_line(fs_reader* r, char* buf, int32_t size);
