// Ticket locks and their stall notes, threads, clocks, priorities and the
// command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/con.h"
#include "runtime/fs.h"
#include "runtime/mem.h"
#include "runtime/thr.h"

namespace {

// Reads the voluntary context switches of the calling thread only (RUSAGE_THREAD), so two readings
// that differ mean this thread blocked or slept in between. The free-lock test compares two such
// readings around its 100 lock and unlock pairs.
long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Returns the kernel thread id from the raw system call. getpriority with PRIO_PROCESS accepts
// this id and then reads the nice value of that single thread, which the priority test depends on.
pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Standard output goes to a file while this lives; text() reads what arrived.
// The console module is not set up in this test, so the standard output
// handle is pointed at descriptor 1 here.
struct stdout_capture {
  // The temporary file that mkstemp created. The destructor unlinks it.
  std::string path;
  // A duplicate of the original descriptor 1, kept so the destructor can put standard output back.
  // It stays -1 until the constructor has run.
  int saved = -1;
  stdout_capture() {
    if (con_std_out == fs_null) con_std_out = fs_from_fd(1);
    char name[] = "/tmp/rx_thr_capture_XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    // Flushes the stdio buffer before descriptor 1 is redirected, so text printed earlier goes to
    // the real output and not into the capture.
    fflush(stdout);
    saved = dup(1);
    // After dup2, descriptor 1 holds its own reference to the file, so the descriptor from mkstemp
    // can be closed at once.
    dup2(fd, 1);
    close(fd);
  }
  // Reopens the file by path on every call, so each call returns everything written so far. This
  // is why tests can poll it while a waiter thread is still printing. If the file cannot be
  // opened, it returns an empty string.
  std::string text() const {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
  ~stdout_capture() {
    // The flush happens while descriptor 1 still points at the file, so buffered text lands in the
    // capture and not on the restored terminal.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    unlink(path.c_str());
  }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search resumes one character after the previous match, so overlapping matches count. For
  // example, "aa" in "aaa" gives 2.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Formats the value as lower-case hex with no prefix or padding. The owner check lower-cases the
// captured output before searching, so the note may print the owner in either case.
std::string hex(uintptr_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Phrases that tell the four stall notes apart.
const char* const note_a = "waited 1 s to draw a ticket";
const char* const note_b = "drew its ticket after a long wait";
const char* const note_c = "waited 1 s for its turn";
const char* const note_d = "got its turn after a long wait";

// Sets the global thr_lock_watch_step for the length of one test and restores the earlier value on
// scope exit, even when an ASSERT returns early.
struct watch_step_scope {
  int32_t saved;
  explicit watch_step_scope(int32_t step) : saved(thr_lock_watch_step.load()) { thr_lock_watch_step.store(step); }
  ~watch_step_scope() { thr_lock_watch_step.store(saved); }
};

// Checks cond once per loop pass with a 1 ms sleep between passes, up to limit_ms passes, then
// checks one last time. The real time spent can exceed limit_ms because of sleep overhead. It
// returns false only if cond never held.
bool wait_until(const std::function<bool()>& cond, int limit_ms = 20000) {
  for (int i = 0; i < limit_ms; i++) {
    if (cond()) return true;
    thr_sleep_ms(1);
  }
  return cond();
}

// ---- ticket lock ----

TEST(TicketLock, FreeLockIsTakenWithoutSleepingAndShowsBusy) {
  ticket_lock lock{};
  EXPECT_EQ(thr_lock_busy(&lock), 0);
  const long before = voluntary_switches();
  for (int i = 0; i < 100; i++) {
    thr_lock(&lock);
    if (i == 0) {
      // On the first pass, while the lock is held, the owner must be set and the guard already
      // cleared. The guard is therefore held only while a ticket is being drawn, not for the whole
      // time the lock is held.
      EXPECT_EQ(thr_lock_busy(&lock), 1);
      EXPECT_NE(lock.owner.load(), 0u);
      EXPECT_EQ(lock.guard.load(), 0);
    }
    thr_unlock(&lock);
  }
  EXPECT_EQ(voluntary_switches(), before) << "taking a free lock slept";
  EXPECT_EQ(thr_lock_busy(&lock), 0);
  EXPECT_EQ(lock.owner.load(), 0u);
}

TEST(TicketLock, TicketsWrapAtEightBits) {
  ticket_lock lock{};
  // Both 8-bit counters start at 250, so the 300 lock and unlock pairs carry them past 255. The
  // expected next ticket is (250 + 300) mod 256 = 38.
  lock.serving.store(250);
  lock.next.store(250);
  for (int i = 0; i < 300; i++) {
    thr_lock(&lock);
    ASSERT_EQ(thr_lock_busy(&lock), 1);
    thr_unlock(&lock);
    ASSERT_EQ(thr_lock_busy(&lock), 0);
  }
  EXPECT_EQ(lock.next.load(), static_cast<uint8_t>(250 + 300));
}

// noinline keeps a separate function body, so its address bounds the code position that thr_lock
// records as owner when called from here.
__attribute__((noinline)) uintptr_t owner_after_taking(ticket_lock* lock) {
  thr_lock(lock);
  const uintptr_t owner = lock->owner.load();
  thr_unlock(lock);
  return owner;
}

TEST(TicketLock, OwnerIsTheCallersCodePosition) {
  ticket_lock lock{};
  const uintptr_t owner = owner_after_taking(&lock);
  const uintptr_t fn = reinterpret_cast<uintptr_t>(&owner_after_taking);
  // The recorded owner must fall after this function's entry and within its first 512 bytes, which
  // makes it the position of the call inside owner_after_taking.
  EXPECT_GT(owner, fn);
  EXPECT_LT(owner, fn + 512) << "owner is not a position inside the calling function";
}

struct queue_fixture {
  ticket_lock lock{};
  std::mutex order_mutex;
  std::vector<int> order;
};

struct queue_arg {
  queue_fixture* f;
  int index;
};

// Appends its index while it holds the ticket lock, so the vector records the order in which
// waiters entered. order_mutex only protects the vector itself.
uint32_t queue_worker(void* p) {
  auto* a = static_cast<queue_arg*>(p);
  thr_lock(&a->f->lock);
  {
    std::lock_guard<std::mutex> g(a->f->order_mutex);
    a->f->order.push_back(a->index);
  }
  thr_unlock(&a->f->lock);
  return 0;
}

TEST(TicketLock, WaitersEnterInTicketOrder) {
  queue_fixture f;
  thr_lock(&f.lock);
  queue_arg args[3] = {{&f, 1}, {&f, 2}, {&f, 3}};
  thr_handle handles[3] = {};
  // Start the waiters one at a time, each after the previous one has drawn
  // its ticket, so the ticket order is known.
  for (int k = 0; k < 3; k++) {
    // next is the ticket counter. A change after the thread starts shows that this waiter has
    // drawn its ticket, which fixes its place in the queue.
    const uint8_t before = f.lock.next.load();
    ASSERT_EQ(thr_start(queue_worker, &args[k], nullptr, &handles[k]), 0);
    ASSERT_TRUE(wait_until([&] { return f.lock.next.load() != before; }));
  }
  // Releasing the lock lets the three waiters enter one by one in ticket order, so order must come
  // out as 1, 2, 3.
  thr_unlock(&f.lock);
  for (auto& h : handles) ASSERT_TRUE(wait_until([&] { return thr_running(&h) == 0; }));
  EXPECT_EQ(f.order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(thr_lock_busy(&f.lock), 0);
}

TEST(TicketLock, ManyThreadsKeepMutualExclusion) {
  ticket_lock lock{};
  int64_t counter = 0;  // guarded by lock only
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 300; k++) {
        thr_lock(&lock);
        // The read and the write are split into two steps so that any overlap between two holders
        // would lose increments. Six threads times 300 increments must give exactly 1800.
        const int64_t c = counter;
        counter = c + 1;
        thr_unlock(&lock);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 6 * 300);
}

struct stall_fixture {
  ticket_lock* lock;
  std::atomic<bool> inside{false};
};

// Sets inside only after the lock has been granted, so inside being true shows the waiter got
// through. It then releases at once so the test thread can see it finish.
uint32_t stall_waiter(void* p) {
  auto* s = static_cast<stall_fixture*>(p);
  thr_lock(s->lock);
  s->inside.store(true);
  thr_unlock(s->lock);
  return 0;
}

TEST(TicketLockStall, TurnWaitWithWatchStepPrintsCAndDOnce) {
  // A non-zero watch step makes a waiter that waits 1 s print a stall note. The step-0 test below
  // expects silence for the same wait.
  watch_step_scope step(1);
  ticket_lock lock{};
  stall_fixture s{&lock};
  thr_lock(&lock);
  // The main thread's own code position as owner. The stall note must show it in hex so a reader
  // can find the holder.
  const uintptr_t holder = lock.owner.load();
  std::string out;
  {
    stdout_capture cap;
    thr_handle h = nullptr;
    ASSERT_EQ(thr_start(stall_waiter, &s, nullptr, &h), 0);
    const uint64_t start = tim_now_ms();
    // Hold the lock for at least 1.5 s and until the waiter has reported.
    wait_until([&] { return tim_now_ms() - start >= 1500 && cap.text().find(note_c) != std::string::npos; });
    thr_sleep_ms(300);  // further waiting must not repeat the note
    thr_unlock(&lock);
    ASSERT_TRUE(wait_until([&] { return thr_running(&h) == 0; }));
    out = cap.text();
  }
  EXPECT_TRUE(s.inside.load());
  EXPECT_EQ(count_of(out, note_c), 1u) << out;
  EXPECT_EQ(count_of(out, note_d), 1u) << out;
  EXPECT_EQ(count_of(out, note_a), 0u) << out;
  EXPECT_EQ(count_of(out, note_b), 0u) << out;
  // The turn note (C) comes while the waiter is still waiting, and the after-wait note (D) comes
  // once it has entered, so C must come first.
  EXPECT_LT(out.find(note_c), out.find(note_d));
  EXPECT_NE(lower(out).find(hex(holder)), std::string::npos) << "owner not shown: " << out;
}

TEST(TicketLockStall, GuardWaitWithWatchStepPrintsAAndBOnce) {
  watch_step_scope step(1);
  ticket_lock lock{};
  stall_fixture s{&lock};
  lock.guard.store(1);  // as if another thread were stuck drawing a ticket
  std::string out;
  {
    stdout_capture cap;
    thr_handle h = nullptr;
    ASSERT_EQ(thr_start(stall_waiter, &s, nullptr, &h), 0);
    // There is no ASSERT here: if note A never appears, the count checks below fail and print the
    // captured output.
    wait_until([&] { return cap.text().find(note_a) != std::string::npos; });
    thr_sleep_ms(300);
    // Clearing the guard lets the waiter draw its ticket. The lock itself was never taken, so the
    // waiter enters at once and prints note B.
    lock.guard.store(0);
    ASSERT_TRUE(wait_until([&] { return thr_running(&h) == 0; }));
    out = cap.text();
  }
  EXPECT_TRUE(s.inside.load());
  EXPECT_EQ(count_of(out, note_a), 1u) << out;
  EXPECT_EQ(count_of(out, note_b), 1u) << out;
  EXPECT_EQ(count_of(out, note_c), 0u) << out;
  EXPECT_EQ(count_of(out, note_d), 0u) << out;
}

TEST(TicketLockStall, WatchStepZeroPrintsNothing) {
  watch_step_scope step(0);
  ticket_lock lock{};
  stall_fixture s{&lock};
  thr_lock(&lock);
  std::string out;
  {
    stdout_capture cap;
    thr_handle h = nullptr;
    ASSERT_EQ(thr_start(stall_waiter, &s, nullptr, &h), 0);
    // The main thread drew ticket 0, so next == 2 means the waiter has drawn ticket 1 and is now
    // waiting for its turn.
    ASSERT_TRUE(wait_until([&] { return thr_lock_busy(&lock) && lock.next.load() == 2; }));
    // Holds the lock for longer than the 1 s after which a stall note would be printed if the
    // watch step were non-zero.
    thr_sleep_ms(1500);
    thr_unlock(&lock);
    ASSERT_TRUE(wait_until([&] { return thr_running(&h) == 0; }));
    out = cap.text();
  }
  EXPECT_TRUE(s.inside.load());
  EXPECT_EQ(out.find("Lock stall"), std::string::npos) << out;
}

// ---- threads ----

struct start_fixture {
  // The flag that releases the started thread from its wait loop.
  std::atomic<bool> go{false};
  // The id the thread reports from inside itself. It is compared with the id that thr_start
  // returned.
  std::atomic<uint32_t> seen_id{0};
  std::atomic<int> ran{0};
};

uint32_t wait_for_go(void* p) {
  auto* f = static_cast<start_fixture*>(p);
  f->seen_id.store(thr_current_id());
  while (!f->go.load()) thr_sleep_ms(1);
  f->ran++;
  return 5;
}

TEST(Threads, StartRunningAndEnd) {
  start_fixture f;
  uint32_t id = 0;
  thr_handle h = nullptr;
  // The id out-parameter is filled by thr_start itself and must be non-zero before the thread has
  // run at all.
  ASSERT_EQ(thr_start(wait_for_go, &f, &id, &h), 0);
  EXPECT_NE(id, 0u);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(wait_until([&] { return f.seen_id.load() != 0; }));
  EXPECT_EQ(f.seen_id.load(), id);
  EXPECT_NE(id, thr_current_id());
  // Asking twice while the thread runs must keep returning 1 and must not disturb the handle.
  EXPECT_EQ(thr_running(&h), 1);
  EXPECT_EQ(thr_running(&h), 1);
  f.go.store(true);
  ASSERT_TRUE(wait_until([&] { return thr_running(&h) == 0; }));
  // Once thr_running reports that the thread has ended, it clears the handle to nullptr. Later
  // calls, like calls with a null handle, report 0.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(thr_running(&h), 0);
  EXPECT_EQ(f.ran.load(), 1);
  thr_handle none = nullptr;
  EXPECT_EQ(thr_running(&none), 0);
}

TEST(Threads, CurrentIdIsStableNonZeroAndDistinct) {
  const uint32_t mine = thr_current_id();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(thr_current_id(), mine);
  std::vector<uint32_t> ids(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no lock. After sorting,
  // adjacent_find finds any duplicate among the eight ids and the main thread's id.
  for (int i = 0; i < 8; i++) threads.emplace_back([&ids, i] { ids[i] = thr_current_id(); });
  for (auto& t : threads) t.join();
  ids.push_back(mine);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // After sorting, front is the smallest id, so a non-zero front means every id is non-zero.
  EXPECT_NE(ids.front(), 0u);
}

struct exit_fixture {
  std::atomic<int> before{0};
  std::atomic<int> after{0};
};

// Takes a scratch slot before calling thr_exit, so the test exercises giving that slot back when a
// thread leaves early. The function has no return of its own and ends with thr_exit.
uint32_t exit_early(void* p) {
  auto* f = static_cast<exit_fixture*>(p);
  mem_scratch(100);
  f->before++;
  thr_exit(7);
}

TEST(Threads, ExitEndsTheThreadAndFreesItsScratchSlot) {
  // More threads than scratch slots, one after another: each must give its
  // slot back on thr_exit or the table fills up and the process ends.
  exit_fixture f;
  for (int i = 0; i < 200; i++) {
    thr_handle h = nullptr;
    ASSERT_EQ(thr_start(exit_early, &f, nullptr, &h), 0);
    ASSERT_TRUE(wait_until([&] { return thr_running(&h) == 0; }));
  }
  EXPECT_EQ(f.before.load(), 200);
}

uint32_t count_and_return(void* p) {
  static_cast<std::atomic<int>*>(p)->fetch_add(1);
  mem_scratch(64);
  return 0;
}

TEST(Threads, RecordsAreReusedWithAndWithoutHandles) {
  // Far more threads than records: records of finished threads must return
  // to the table, through thr_running or, without a handle, by themselves.
  std::atomic<int> done{0};
  // Odd i pass a handle, so their records come back through thr_running. Even i pass none, so the
  // wait is only for the counter to show the thread ran.
  for (int i = 0; i < 3 * thr_table_size; i++) {
    thr_handle h = nullptr;
    ASSERT_EQ(thr_start(count_and_return, &done, nullptr, (i & 1) ? &h : nullptr), 0);
    if (i & 1) {
      ASSERT_TRUE(wait_until([&] { return thr_running(&h) == 0; }));
    } else {
      ASSERT_TRUE(wait_until([&] { return done.load() == i + 1; }));
    }
  }
  EXPECT_TRUE(wait_until([&] { return done.load() == 3 * thr_table_size; }));
}

uint32_t block_forever(void*) {
  for (;;) thr_sleep_ms(1000);
}

TEST(ThreadsDeath, FullThreadTableIsFatal) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary, so
  // threads left over from earlier tests cannot affect the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i <= thr_table_size; i++) {
          thr_handle h = nullptr;
          // The loop makes thr_table_size + 1 starts of threads that never end, so no record comes
          // back. One of these starts must end the child with code 1 and the message, and reaching
          // _exit(0) fails the test.
          thr_start(block_forever, nullptr, nullptr, &h);
        }
        _exit(0);
      },
      testing::ExitedWithCode(1), "Thread table full");
}

TEST(Threads, SleepLastsAtLeastItsTime) {
  const uint64_t a = tim_now_us();
  thr_sleep_ms(20);
  // Measured on the microsecond clock: 20 ms is at least 20000 µs.
  EXPECT_GE(tim_now_us() - a, 20000u);
}

// ---- priorities ----

struct nice_probe {
  // Stored last, after nice_after, so a non-zero tid tells the waiting thread that the nice value
  // has been published.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  // -100 lies outside the nice range of -20 to 19, so an unwritten value can never pass a check.
  std::atomic<int> nice_after{-100};
  thr_priority level = thr_normal;
};

uint32_t probe_thread(void* p) {
  auto* n = static_cast<nice_probe*>(p);
  thr_set_priority(n->level);
  // getpriority can return -1 as a real nice value, so errno is cleared before the call, following
  // the usual convention for telling a result from an error.
  errno = 0;
  n->nice_after.store(getpriority(PRIO_PROCESS, static_cast<id_t>(own_tid())));
  n->tid.store(own_tid());
  while (!n->stop.load()) thr_sleep_ms(1);
  return 0;
}

TEST(Priorities, ClassesAndLevelsBecomeNiceValues) {
  // The child exits with the OR of failure bits, so a non-zero exit code names the checks that
  // failed. Example: when the starting nice is 0 and the lowest thread sits at 15, switching the
  // class to below normal must move that thread to min(19, 15 + 5 - 0) = 19.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process, so the test process keeps its priority.
  EXPECT_EXIT(
      {
        int bad = 0;
        nice_probe lowest;
        lowest.level = thr_lowest;
        thr_handle h = nullptr;
        thr_start(probe_thread, &lowest, nullptr, &h);
        while (lowest.tid.load() == 0) thr_sleep_ms(1);
        const int start_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()));
        if (lowest.nice_after.load() <= start_nice) bad |= 1;  // lowest runs nicer than the base
        const int lowest_before = getpriority(PRIO_PROCESS, static_cast<id_t>(lowest.tid.load()));
        if (sys_priority_below_normal() != 1) bad |= 2;
        if (getpriority(PRIO_PROCESS, static_cast<id_t>(own_tid())) != 5) bad |= 4;
        // Other threads move with the class and keep their level.
        const int lowest_now = getpriority(PRIO_PROCESS, static_cast<id_t>(lowest.tid.load()));
        if (lowest_now != std::min(19, lowest_before + 5 - start_nice)) bad |= 8;
        nice_probe below;
        below.level = thr_below_normal;
        thr_handle h2 = nullptr;
        thr_start(probe_thread, &below, nullptr, &h2);
        while (below.tid.load() == 0) thr_sleep_ms(1);
        if (below.nice_after.load() <= 5) bad |= 16;
        nice_probe critical;
        critical.level = thr_time_critical;  // granted or not, the caller carries on
        thr_handle h3 = nullptr;
        thr_start(probe_thread, &critical, nullptr, &h3);
        while (critical.tid.load() == 0) thr_sleep_ms(1);
        _exit(bad);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Process, OsVersionMeansNtFiveOrLater) { EXPECT_GE(sys_os_version(), 0x2050000u); }

// EXPECT_EXIT runs sys_exit in a child process, so only the child ends, and its exit code must be
// 3.
TEST(Process, ExitEndsTheProcessWithTheCode) { EXPECT_EXIT(sys_exit(3), testing::ExitedWithCode(3), ""); }

// ---- clocks ----

std::atomic<uint32_t> fake_tick{0};
// Returns whatever value the test last stored, so a test can set the tick to any value, including
// values next to the 32-bit wrap.
uint32_t fake_tick_source() { return fake_tick.load(); }

// Points tim_tick_source at the fake source for one test and puts tim_system_tick back on scope
// exit.
struct tick_source_scope {
  tick_source_scope() { tim_tick_source.store(fake_tick_source); }
  ~tick_source_scope() { tim_tick_source.store(tim_system_tick); }
};

TEST(Clocks, TickWrapAddsTwoToTheThirtyTwo) {
  tick_source_scope scope;
  struct step {
    uint32_t tick;
    int64_t growth;  // expected change of tim_tick_ms from the step before
  };
  // Each growth is the distance from the previous tick, taking the wrap into account. For example,
  // 0xFFFFFFFF followed by 0x100 gives 0x100 + 2^32 - 0xFFFFFFFF = 0x101.
  const step steps[] = {
      {0xFFFFFF00u, 0}, {0xFFFFFF00u, 0}, {0xFFFFFFFFu, 0xFF}, {0x00000100u, 0x101}, {0x00000200u, 0x100}, {0x00000200u, 0},
  };
  // Two priming reads set the clock's last tick to 0xFFFFFF00 before the loop, so the loop's first
  // step repeats that tick and must grow by 0.
  fake_tick.store(0xFFFFFE00u);
  uint64_t prev = tim_tick_ms();
  fake_tick.store(steps[0].tick);
  prev = tim_tick_ms();
  const uint64_t first = prev;
  for (const auto& s : steps) {
    fake_tick.store(s.tick);
    const uint64_t now = tim_tick_ms();
    EXPECT_EQ(static_cast<int64_t>(now - prev), s.growth) << std::hex << s.tick;
    // The low 32 bits must equal the raw tick, so only the upper half counts wraps.
    EXPECT_EQ(now & 0xFFFFFFFFu, s.tick);
    // tim_last_us_low must hold the low 32 bits of the last reading in microseconds, that is,
    // milliseconds times 1000.
    EXPECT_EQ(tim_last_us_low(), static_cast<uint32_t>(now * 1000));
    prev = now;
  }
  // Going from 0x200 to 0xFFFFFF00 is a forward step with no wrap. Going on to 0x100 then wraps,
  // so the growth is 0x200 = 512. Value a is 2^32 past first, because first was taken before the
  // wrap in the table.
  fake_tick.store(0xFFFFFF00u);
  const uint64_t a = tim_tick_ms();
  fake_tick.store(0x00000100u);
  EXPECT_EQ(tim_tick_ms() - a, 512u);
  EXPECT_GT(a, first);
}

TEST(Clocks, MillisecondsNeverFallAndAgreeWithMicroseconds) {
  // 20000 reads in a row must never go down.
  uint64_t prev = tim_now_ms();
  for (int i = 0; i < 20000; i++) {
    const uint64_t now = tim_now_ms();
    ASSERT_GE(now, prev);
    prev = now;
  }
  for (int i = 0; i < 1000; i++) {
    const uint64_t us1 = tim_now_us();
    const uint64_t ms = tim_now_ms();
    const uint64_t us2 = tim_now_us();
    // The millisecond read lies between two microsecond reads, so each bound allows 1 ms of slack
    // for rounding.
    ASSERT_GE(ms + 1, us1 / 1000);
    ASSERT_LE(ms, us2 / 1000 + 1);
    // After the calls, tim_last_us_low holds the low 32 bits of the latest microsecond reading,
    // here us2.
    ASSERT_EQ(tim_last_us_low(), static_cast<uint32_t>(us2));
  }
}

TEST(Clocks, LocalTimeMatchesTheSystemCalendar) {
  // Up to three attempts, because reading the calendar and calling time() can fall on different
  // sides of a second boundary.
  for (int attempt = 0; attempt < 3; attempt++) {
    const time_t now = time(nullptr);
    int32_t d, mo, y, h, mi, s;
    tim_local_time(&d, &mo, &y, &h, &mi, &s);
    if (time(nullptr) != now) continue;  // a second boundary passed in between
    struct tm t {};
    localtime_r(&now, &t);
    EXPECT_EQ(d, t.tm_mday);
    // tm counts months from 0 and years from 1900, while tim_local_time gives the month from 1 and
    // the full year.
    EXPECT_EQ(mo, t.tm_mon + 1);
    EXPECT_EQ(y, t.tm_year + 1900);
    EXPECT_EQ(h, t.tm_hour);
    EXPECT_EQ(mi, t.tm_min);
    EXPECT_EQ(s, t.tm_sec);
    return;
  }
  FAIL() << "clock kept crossing second boundaries";
}

// ---- command line ----

TEST(CommandLine, ArgumentsWithoutTheProgramName) {
  struct line_case {
    std::vector<std::string> argv;
    const char* expect;
  };
  // The program name is dropped. Each argument follows a single space. Arguments that contain a
  // space, and the empty argument, are wrapped in quotes, while quotes inside an argument stay as
  // given. An empty argument list gives "".
  const line_case cases[] = {
      {{"recv_a", "-f99900000", "-g200"}, " -f99900000 -g200"},
      {{"/opt/my radio/recv_a", "-n1"}, " -n1"},
      {{"C:\\Program Files\\rx.exe", "-a", "-b"}, " -a -b"},
      {{"recv_a"}, ""},
      {{"recv_a", "-i\"x\"", "two words"}, " -i\"x\" \"two words\""},
      {{"recv_a", ""}, " \"\""},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    sys_set_command_line(static_cast<int>(c.argv.size()), argv.data());
    // The buffer is prefilled with 'Z' so that a missing terminator makes EXPECT_STREQ fail, not
    // pass by chance.
    std::vector<char> out(32768, 'Z');
    sys_command_args(out.data());
    EXPECT_STREQ(out.data(), c.expect) << c.argv[0];
  }
  // Clears the stored command line so later tests do not see the last case's arguments.
  sys_set_command_line(0, nullptr);
}

}  // namespace
