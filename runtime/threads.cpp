// Threads, ticket locks, clocks, local time, priorities, process exit and the
// command line, over pthreads and the monotonic clock.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/stored_text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

// ---------------------------------------------------------------------------
// Ticket lock
//
// A thread first owns the guard byte (atomic exchange) just long enough to
// draw a ticket, then waits for its number to come up. Waiting is always by
// 1 ms sleeps: the holders keep a lock for a few microseconds, and the waiters
// include time-critical device threads that must never spin a core away.
// With a watch step of 1, a wait of about 1000 sleeps is reported while it
// goes on (A, C) and once more when it ends (B, D), each with the waiter's
// code position and the owner's, so a lock left held shows who holds it.

std::atomic<int32_t> thr_lock_watch_step{0};

namespace {

constexpr int32_t stall_limit = 1000;

void stall_note(txt_in fmt, uintptr_t caller, ticket_lock* lock) {
  txt_print(fmt, caller, lock->owner.load(std::memory_order_relaxed));
}

}  // namespace

// The owner must be this function's caller, so the body stays here rather than
// in a helper, and the function is never inlined.
__attribute__((noinline)) void thr_lock(ticket_lock* lock) {
  const uintptr_t caller = RT_CALLER();
  int32_t w = 0;
  for (;;) {
    if (w == stall_limit)
      stall_note(TX("Lock stall: %~x has waited 1 s to draw a ticket; owner %~x\n"), caller, lock);
    if (lock->guard.exchange(1, std::memory_order_acquire) == 0) break;
    thr_sleep_ms(1);
    w += thr_lock_watch_step.load(std::memory_order_relaxed);
  }
  const uint8_t ticket = lock->next.load(std::memory_order_relaxed);
  lock->next.store(static_cast<uint8_t>(ticket + 1), std::memory_order_relaxed);
  lock->guard.store(0, std::memory_order_release);
  if (w >= stall_limit)
    stall_note(TX("Lock stall over: %~x drew its ticket after a long wait; owner %~x\n"), caller, lock);

  w = 0;
  while (lock->serving.load(std::memory_order_acquire) != ticket) {
    thr_sleep_ms(1);
    if (w == stall_limit)
      stall_note(TX("Lock stall: %~x has waited 1 s for its turn; owner %~x\n"), caller, lock);
    w += thr_lock_watch_step.load(std::memory_order_relaxed);
  }
  if (w >= stall_limit)
    stall_note(TX("Lock stall over: %~x got its turn after a long wait; owner %~x\n"), caller, lock);
  lock->owner.store(caller, std::memory_order_relaxed);
}

void thr_unlock(ticket_lock* lock) {
  lock->owner.store(0, std::memory_order_relaxed);
  const uint8_t s = lock->serving.load(std::memory_order_relaxed);
  lock->serving.store(static_cast<uint8_t>(s + 1), std::memory_order_release);
}

int32_t thr_lock_busy(ticket_lock* lock) {
  return lock->next.load(std::memory_order_acquire) != lock->serving.load(std::memory_order_acquire) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Threads
//
// Ids come from a process-wide counter rather than the kernel's thread ids,
// which are recycled: a recycled id would hand a new thread the scratch slot
// of a dead one.

namespace {

std::atomic<uint32_t> next_thread_id{1};
thread_local uint32_t current_id = 0;

uint32_t draw_thread_id() {
  uint32_t id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace

uint32_t thr_current_id() {
  if (current_id == 0) current_id = draw_thread_id();
  return current_id;
}

void thr_sleep_ms(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A record is free (0), running (1) or ended (2). A thread started without a
// handle frees its own record when it ends; otherwise the record stays ended
// until thr_running sees it, as nobody else could tell the end apart.
struct thr_record {
  std::atomic<uint32_t> state;
  thr_routine routine;
  void* param;
  uint32_t id;
  bool self_release;
  std::atomic<uint32_t> exit_code;
};

namespace {

constexpr uint32_t rec_free = 0, rec_running = 1, rec_ended = 2;

thr_record thread_table[thr_table_size];
ticket_lock thread_table_lock;
thread_local thr_record* current_record = nullptr;

void release_record(thr_record* rec) {
  thr_lock(&thread_table_lock);
  rec->state.store(rec_free, std::memory_order_relaxed);
  thr_unlock(&thread_table_lock);
}

void end_record(uint32_t code) {
  thr_record* rec = current_record;
  if (rec == nullptr) return;
  current_record = nullptr;
  rec->exit_code.store(code, std::memory_order_relaxed);
  if (rec->self_release)
    release_record(rec);
  else
    rec->state.store(rec_ended, std::memory_order_release);
}

void* thread_entry(void* arg) {
  thr_record* rec = static_cast<thr_record*>(arg);
  current_id = rec->id;
  current_record = rec;
  // Its own signal stack, so that even a stack overflow here gets a report.
  err_thread_crash_stack();
  // A new thread starts at the normal level of the process, whatever the
  // level of the thread that started it.
  thr_set_priority(thr_normal);
  const uint32_t code = rec->routine(rec->param);
  // A routine that returns ends like one that calls thr_exit, so its scratch
  // slot does not outlive it.
  mem_scratch_release();
  end_record(code);
  return nullptr;
}

}  // namespace

int32_t thr_start(thr_routine routine, void* param, uint32_t* id, thr_handle* handle) {
  if (id != nullptr) *id = 0;
  if (handle != nullptr) *handle = nullptr;

  thr_record* rec = nullptr;
  thr_lock(&thread_table_lock);
  for (int32_t i = 0; i < thr_table_size; i++) {
    if (thread_table[i].state.load(std::memory_order_acquire) == rec_free) {
      rec = &thread_table[i];
      rec->state.store(rec_running, std::memory_order_relaxed);
      break;
    }
  }
  thr_unlock(&thread_table_lock);
  if (rec == nullptr) err_fatal(TX("Thread table full: %i runtime threads in use"), thr_table_size);

  rec->routine = routine;
  rec->param = param;
  rec->id = draw_thread_id();
  rec->self_release = handle == nullptr;
  rec->exit_code.store(0, std::memory_order_relaxed);
  const uint32_t new_id = rec->id;

  pthread_attr_t attr;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    started = pthread_create(&t, &attr, thread_entry, rec) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    release_record(rec);
    return 1;
  }
  if (id != nullptr) *id = new_id;
  if (handle != nullptr) *handle = rec;
  return 0;
}

int32_t thr_running(thr_handle* handle) {
  thr_record* rec = *handle;
  if (rec == nullptr) return 0;
  if (rec->state.load(std::memory_order_acquire) == rec_running) return 1;
  release_record(rec);
  *handle = nullptr;
  return 0;
}

void thr_exit(uint32_t code) {
  mem_scratch_release();
  end_record(code);
  pthread_exit(nullptr);
}

// ---------------------------------------------------------------------------
// Priorities
//
// The system's process classes become a base nice value for every thread of
// the process; a thread's own level is an offset from that base. Time-critical
// threads (device readers) ask for SCHED_FIFO at its lowest level and settle for
// the strongest nice value the system grants. Nothing here fails the caller:
// without privileges a request for more priority simply has no effect.

namespace {

constexpr int32_t nice_realtime = -20, nice_high = -10, nice_above_normal = -5, nice_normal = 0,
                  nice_below_normal = 5;
constexpr int32_t level_offset[] = {8, 4, 0, -4, -8, -15};  // by thr_priority

std::atomic<int32_t> base_nice{nice_normal};
std::atomic<bool> base_known{false};

int32_t clamp_nice(int32_t n) { return n < -20 ? -20 : (n > 19 ? 19 : n); }

pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int32_t current_base() {
  if (!base_known.load(std::memory_order_acquire)) {
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    base_nice.store(errno == 0 ? n : nice_normal, std::memory_order_relaxed);
    base_known.store(true, std::memory_order_release);
  }
  return base_nice.load(std::memory_order_relaxed);
}

bool set_task_nice(pid_t tid, int32_t n) { return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), n) == 0; }

// Shifts every other thread of the process by delta, keeping their levels.
void shift_other_tasks(pid_t self, int32_t delta) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long pos = 0; pos < n;) {
      // Linux directory entry: inode (8), offset (8), record length (2), type (1), name.
      uint16_t reclen;
      __builtin_memcpy(&reclen, buf + pos + 16, sizeof reclen);
      const char* name = buf + pos + 19;
      pid_t tid = 0;
      bool digits = *name != 0;
      for (const char* p = name; *p; p++) {
        if (*p < '0' || *p > '9') {
          digits = false;
          break;
        }
        tid = tid * 10 + (*p - '0');
      }
      if (digits && tid != self) {
        errno = 0;
        const int cur = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (errno == 0) set_task_nice(tid, clamp_nice(cur + delta));
      }
      pos += reclen;
    }
  }
  close(fd);
}

int32_t set_process_class(int32_t nice_value) {
  const int32_t old_base = current_base();
  const pid_t self = own_tid();
  errno = 0;
  const int cur = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  const int32_t own_level = errno == 0 ? cur - old_base : 0;
  if (!set_task_nice(self, clamp_nice(nice_value + own_level))) return 0;
  shift_other_tasks(self, nice_value - old_base);
  base_nice.store(nice_value, std::memory_order_relaxed);
  return 1;
}

}  // namespace

void thr_set_priority(thr_priority p) {
  const int idx = static_cast<int>(p);
  if (idx < thr_lowest || idx > thr_time_critical) return;
  const pthread_t self = pthread_self();
  int policy = SCHED_OTHER;
  sched_param param{};
  pthread_getschedparam(self, &policy, &param);
  if (p == thr_time_critical) {
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(self, SCHED_FIFO, &fifo) == 0) return;
  } else if (policy != SCHED_OTHER) {
    sched_param other{};
    pthread_setschedparam(self, SCHED_OTHER, &other);
  }
  set_task_nice(own_tid(), clamp_nice(current_base() + level_offset[idx]));
}

int32_t sys_priority_realtime() { return set_process_class(nice_realtime); }
void sys_priority_high() { set_process_class(nice_high); }
int32_t sys_priority_above_normal() { return set_process_class(nice_above_normal); }
int32_t sys_priority_normal() { return set_process_class(nice_normal); }
int32_t sys_priority_below_normal() { return set_process_class(nice_below_normal); }

// The callers only ask whether the system is of the NT line at version 5 or
// later; this one answers "NT line, version 10.0".
uint32_t sys_os_version() { return 0x020A0000u; }

[[noreturn]] void sys_exit(uint32_t code) { std::exit(static_cast<int>(code)); }

// ---------------------------------------------------------------------------
// Clocks
//
// The tick clock keeps 32-bit millisecond semantics with a wrap base, so a
// tick source that wraps still gives a 64-bit time that never falls. The
// microsecond clock stands on a 10 MHz count of the monotonic clock, fine
// enough for microseconds and far from overflowing count x 1000.

namespace {

constexpr uint64_t perf_frequency = 10000000;
constexpr int32_t perf_uncalibrated = 2, perf_in_use = 1, perf_absent = 0;

ticket_lock clock_lock;
uint32_t last_tick;   // under clock_lock
uint64_t wrap_base;   // under clock_lock
std::atomic<int32_t> perf_state{perf_uncalibrated};
std::atomic<uint64_t> ticks_per_ms{0};
std::atomic<uint64_t> half_ms{0};
std::atomic<uint64_t> last_us{0};

bool monotonic_ns(uint64_t* ns) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

}  // namespace

uint32_t tim_system_tick() {
  uint64_t ns = 0;
  monotonic_ns(&ns);
  return static_cast<uint32_t>(ns / 1000000u);
}

std::atomic<tim_tick_fn> tim_tick_source{tim_system_tick};

uint64_t tim_tick_ms() {
  thr_lock(&clock_lock);
  const uint32_t t = tim_tick_source.load(std::memory_order_relaxed)();
  if (t < last_tick) wrap_base += uint64_t{1} << 32;
  last_tick = t;
  const uint64_t result = wrap_base + t;
  last_us.store(result * 1000, std::memory_order_relaxed);
  thr_unlock(&clock_lock);
  return result;
}

void tim_perf_init() {
  uint64_t probe;
  const bool ok = monotonic_ns(&probe) && perf_frequency > 0;
  const uint64_t per_ms = (perf_frequency + 500) / 1000;
  ticks_per_ms.store(per_ms, std::memory_order_relaxed);
  half_ms.store((per_ms + 1) / 2, std::memory_order_relaxed);
  perf_state.store(ok ? perf_in_use : perf_absent, std::memory_order_release);
}

namespace {

int32_t calibrated_state() {
  int32_t s = perf_state.load(std::memory_order_acquire);
  if (s == perf_uncalibrated) {
    tim_perf_init();
    s = perf_state.load(std::memory_order_acquire);
  }
  return s;
}

}  // namespace

uint64_t tim_now_us() {
  uint64_t us;
  uint64_t ns;
  if (calibrated_state() == perf_in_use && monotonic_ns(&ns)) {
    const uint64_t counter = ns / (1000000000u / perf_frequency);
    us = (counter * 1000 + half_ms.load(std::memory_order_relaxed)) / ticks_per_ms.load(std::memory_order_relaxed);
  } else {
    us = tim_tick_ms() * 1000;
  }
  last_us.store(us, std::memory_order_relaxed);
  return us;
}

uint64_t tim_now_ms() {
  if (calibrated_state() == perf_in_use) return (tim_now_us() + 500) / 1000;
  return tim_tick_ms();
}

uint32_t tim_last_us_low() { return static_cast<uint32_t>(last_us.load(std::memory_order_relaxed)); }

void tim_local_time(int32_t* day, int32_t* month, int32_t* year, int32_t* hour, int32_t* minute, int32_t* second) {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  *day = t.tm_mday;
  *month = t.tm_mon + 1;
  *year = t.tm_year + 1900;
  *hour = t.tm_hour;
  *minute = t.tm_min;
  *second = t.tm_sec;
}

// ---------------------------------------------------------------------------
// Command line
//
// The program entry records argc/argv; the argument text is rebuilt from them
// in the system's form: the program name first (quoted when it holds white
// space), then each argument after one space, quoted when it holds white space
// or is empty, so the quoting word splitter sees the same words again.

namespace {

constexpr int32_t command_line_size = 32768;

std::atomic<int> saved_argc{0};
std::atomic<char**> saved_argv{nullptr};

bool has_blank(const char* s) {
  for (; *s; s++)
    if (*s == ' ' || *s == '\t') return true;
  return false;
}

int32_t append_word(char* line, int32_t pos, const char* word) {
  const bool quote = *word == 0 || has_blank(word);
  const int32_t last = command_line_size - 1;
  if (quote && pos < last) line[pos++] = '"';
  for (; *word && pos < last; word++) line[pos++] = *word;
  if (quote && pos < last) line[pos++] = '"';
  return pos;
}

}  // namespace

void sys_set_command_line(int argc, char** argv) {
  saved_argv.store(argv, std::memory_order_relaxed);
  saved_argc.store(argc, std::memory_order_release);
}

void sys_command_args(char* out) {
  char line[command_line_size];
  int32_t pos = 0;
  const int argc = saved_argc.load(std::memory_order_acquire);
  char** argv = saved_argv.load(std::memory_order_relaxed);
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; i++) {
    if (i > 0 && pos < command_line_size - 1) line[pos++] = ' ';
    pos = append_word(line, pos, argv[i]);
  }
  line[pos] = 0;

  const char* p = line;
  if (*p == '"') {
    p++;
    while (*p && *p != '"') p++;
    if (*p == '"') p++;
  } else {
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  while ((*out++ = *p++) != 0) {
  }
}
