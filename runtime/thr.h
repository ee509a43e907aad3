// Threads, ticket locks, clocks, local time, priorities, exit, command line (threads.cpp).
// Results: int32 operations return 0 for success, 1 (or an error code) for failure.
#pragma once
#include <atomic>
#include "runtime/rt_types.h"

// Ticket lock: valid when zero-filled; not recursive; waits by 1 ms sleeps.
struct ticket_lock {
  std::atomic<uint8_t> guard;
  std::atomic<uint8_t> serving;
  std::atomic<uint8_t> next;
  std::atomic<uintptr_t> owner;  // code position of the holder, 0 when free
};
void thr_lock(ticket_lock* lock);
void thr_unlock(ticket_lock* lock);
int32_t thr_lock_busy(ticket_lock* lock);
extern std::atomic<int32_t> thr_lock_watch_step;  // 0: no stall diagnostics

// Threads. The handle refers to a runtime thread record.
struct thr_record;
typedef thr_record* thr_handle;
typedef uint32_t (*thr_routine)(void* param);
constexpr int32_t thr_table_size = 256;  // runtime thread records; a full table is fatal
int32_t thr_start(thr_routine routine, void* param, uint32_t* id, thr_handle* handle);
int32_t thr_running(thr_handle* handle);
[[noreturn]] void thr_exit(uint32_t code);
uint32_t thr_current_id();   // non-zero id of the calling thread, never reused in a process
void thr_sleep_ms(uint32_t ms);

// Thread priorities, mapped to nice values / SCHED_FIFO best-effort.
enum thr_priority { thr_lowest, thr_below_normal, thr_normal, thr_above_normal, thr_highest, thr_time_critical };
void thr_set_priority(thr_priority p);  // of the calling thread; never fails the caller

// Clocks.
uint64_t tim_tick_ms();
uint64_t tim_now_us();
uint64_t tim_now_ms();
void tim_perf_init();
void tim_local_time(int32_t* day, int32_t* month, int32_t* year, int32_t* hour, int32_t* minute, int32_t* second);
uint32_t tim_last_us_low();  // low 32 bits of the last microsecond reading
// Source of the 32-bit millisecond tick count under tim_tick_ms (wraps every
// 49.7 days); replaceable so the wrap handling can be exercised.
typedef uint32_t (*tim_tick_fn)();
uint32_t tim_system_tick();
extern std::atomic<tim_tick_fn> tim_tick_source;  // tim_system_tick by default

// Process. The priority calls answer 1 when the system granted the class, 0
// when it refused (a refusal leaves the previous class in force).
[[noreturn]] void sys_exit(uint32_t code);
int32_t sys_priority_realtime();
void sys_priority_high();
int32_t sys_priority_above_normal();
int32_t sys_priority_normal();
int32_t sys_priority_below_normal();
uint32_t sys_os_version();
void sys_set_command_line(int argc, char** argv);  // recorded by the program entry
void sys_command_args(char* out);                  // out: room for 32 KB
