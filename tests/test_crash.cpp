// Crash reports and fatal errors, each run in a child process without a
// display: the report or message must reach standard error and the process
// must end with exit code 1 (never killed by the signal, never hanging).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "runtime/con.h"
#include "runtime/err.h"
#include "runtime/fs.h"

// The crash path formats, prints and ends threads from inside the fault's
// signal handler by design (the process is ending); the thread sanitizer's
// check for calls that are unsafe there would report exactly that.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }

// The thread sanitizer delivers signals itself and cannot deliver a fault
// raised inside a fault's handler; such nested cases are skipped there.
#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif
#else
// With neither __SANITIZE_THREAD__ nor __has_feature, the build counts as free of the thread
// sanitizer.
constexpr bool under_thread_sanitizer = false;
#endif
#include "runtime/thr.h"

// Keeps the address and undefined-behaviour sanitizers from catching the faults themselves, and
// noinline keeps each faulting function a separate call.
#define RX_NO_SANITIZE __attribute__((no_sanitize("address", "undefined"), noinline))

namespace {

int* volatile null_target = nullptr;  // read at run time, so the compiler cannot see the fault coming
// A zero read at run time. It serves as the divisor and as the recursion condition.
volatile int zero_divisor = 0;
// Volatile, so the faulting read and the recursion result are not removed.
volatile int sink = 0;
// Counts the workers that have reached worker_meet_and_crash.
std::atomic<int> ready{0};

RX_NO_SANITIZE void write_null() { *null_target = 1; }
RX_NO_SANITIZE void read_null() { sink = *null_target; }
RX_NO_SANITIZE void divide_by_zero() { sink = 100 / zero_divisor; }
// Each level holds a 512-byte volatile frame, and zero_divisor stays 0, so recursion continues
// until the stack overflows. The addition after the call keeps it from becoming a tail call.
RX_NO_SANITIZE int recurse(int n) {
  volatile char frame[512];
  frame[0] = (char)n;
  if (zero_divisor == 0) return recurse(n + 1) + frame[0];
  return 0;
}

// Thread entry with the signature thr_start takes. The fault ends the process before the return is
// reached.
uint32_t worker_write_null(void*) {
  write_null();
  return 0;
}
uint32_t worker_divide(void*) {
  divide_by_zero();
  return 0;
}
// Two workers meet here and fault together.
uint32_t worker_meet_and_crash(void*) {
  // Each worker counts in and spins until both have, so the two null writes happen close together.
  ready.fetch_add(1);
  while (ready.load() < 2) {
  }
  write_null();
  return 0;
}

// Heading of every crash report. Counting it shows how many reports were written.
const char* report_heading = "The program stopped on an unhandled exception.";

// Case-folds the text so hexadecimal digits and labels match whatever case the report uses.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
  return s;
}

// Keeps the child's main thread alive while a worker faults and the report ends the process.
void wait_forever() {
  for (;;) thr_sleep_ms(1000);
}

}  // namespace

TEST(CrashReport, FaultsBecomeReportsWithTheirCodes) {
  struct crash_case {
    const char* what;
    void (*body)();
    const char* code;
    const char* name;
    const char* access;  // access line, or null when the code has none
  };
  const crash_case cases[] = {
      {"null write in a runtime thread",
       [] {
         thr_handle h;
         thr_start(worker_write_null, nullptr, nullptr, &h);
         wait_forever();
       },
       "0xc0000005", "EXCEPTION_ACCESS_VIOLATION", "write at address 0x0000000000000000 (0)"},
      {"null read in a thread the runtime did not start",
       [] {
         std::thread t(read_null);
         t.join();
       },
       "0xc0000005", "EXCEPTION_ACCESS_VIOLATION", "read at address 0x0000000000000000 (0)"},
      {"integer division by zero",
       [] {
         thr_handle h;
         thr_start(worker_divide, nullptr, nullptr, &h);
         wait_forever();
       },
       "0xc0000094", "EXCEPTION_INT_DIVIDE_BY_ZERO", nullptr},
      {"stack overflow of the installing thread", [] { sink = recurse(0); }, "0xc00000fd",
       "EXCEPTION_STACK_OVERFLOW", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_child([&c] {
      // No filter, and an identification string that must appear in the report.
      err_set_crash_handler(nullptr, "test program 1.0");
      c.body();
    });
    // exited false means a signal killed the child, breaking the rule that every crash ends with
    // exit code 1.
    ASSERT_TRUE(r.exited) << "killed by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(count_of(r.err, report_heading), 1u) << r.err;
    EXPECT_NE(r.err.find("test program 1.0"), std::string::npos) << r.err;
    // Compared in lower case, for example "0xc0000005" after the padded "exception code:" label.
    EXPECT_NE(lower(r.err).find(std::string("exception code:    ") + c.code), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
    if (c.access != nullptr) {
      EXPECT_NE(lower(r.err).find(c.access), std::string::npos) << r.err;
    } else {
      // Only access faults have an access line. The others must not print "Access:" at all.
      EXPECT_EQ(r.err.find("Access:"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("RIP "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("R15 "), std::string::npos) << r.err;
  }
}

TEST(CrashReport, TwoThreadsCrashingAtOnceGiveOneReport) {
  auto r = run_child([] {
    err_set_crash_handler(nullptr, nullptr);
    // Handles passed as nullptr, since the workers are never waited on.
    thr_start(worker_meet_and_crash, nullptr, nullptr, nullptr);
    thr_start(worker_meet_and_crash, nullptr, nullptr, nullptr);
    wait_forever();
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 1);
  // Both threads fault, yet only one report is printed.
  EXPECT_EQ(count_of(r.err, report_heading), 1u) << r.err;
  EXPECT_NE(lower(r.err).find("write at address 0x0000000000000000"), std::string::npos) << r.err;
}

TEST(CrashReport, QuietCrashEndsOnlyTheFaultingThread) {
  auto r = run_child([] {
    err_set_crash_handler(nullptr, nullptr);
    // With err_quiet_crash set, the fault ends only the worker and prints no report.
    err_quiet_crash = 1;
    thr_handle h;
    // Exit 5 if the worker could not be started.
    if (thr_start(worker_write_null, nullptr, nullptr, &h) != 0) _exit(5);
    // Waits up to about ten seconds for the worker to stop.
    for (int i = 0; i < 10000 && thr_running(&h); i++) thr_sleep_ms(1);
    // Exit 0 only when the worker is gone and no crash is marked in progress, and 4 otherwise.
    _exit(thr_running(&h) == 0 && err_crash_in_progress.load() == 0 ? 0 : 4);
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, report_heading), 0u) << r.err;
}

TEST(CrashReport, ProgramFilterRunsAndAFaultInsideItStillEndsWithOne) {
  struct filter_case {
    const char* what;
    err_crash_filter filter;
    const char* expect;
  };
  const filter_case cases[] = {
      {"filter writes the report itself",
       [](const err_exception* ex) {
         // fs_from_fd(2) wraps standard error, so the filter's own report lands in r.err.
         fs_handle err = fs_from_fd(2);
         err_crash_report(err, ex);
       },
       report_heading},
      {"filter faults", [](const err_exception*) { write_null(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty expect marks the filter that faults a second time.
    if (under_thread_sanitizer && c.expect[0] == 0) continue;  // the nested fault
    auto r = run_child([&c] {
      err_set_crash_handler(c.filter, nullptr);
      write_null();
    });
    ASSERT_TRUE(r.exited) << "killed by signal " << r.signal;
    EXPECT_EQ(r.code, 1);
    // Searching for an empty string always succeeds, so the faulting-filter case checks only the
    // exit code.
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
  }
}

TEST(CrashReport, DeliberateCrashReportsCodeAndCaller) {
  auto r = run_child([] {
    err_set_crash_handler(nullptr, nullptr);
    // The first argument is the exception code. The second is reported as the exception address.
    err_crash_now(0xC0000025, 0x12345678);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(lower(r.err).find("0xc0000025"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("EXCEPTION_NONCONTINUABLE_EXCEPTION"), std::string::npos) << r.err;
  EXPECT_NE(lower(r.err).find("exception address: 0x0000000012345678"), std::string::npos) << r.err;
  // With no fault context, the registers shown are those of the calling thread.
  EXPECT_NE(r.err.find("RSP "), std::string::npos) << "registers of the calling thread\n" << r.err;
}

TEST(CrashReport, ReportToAHandleShowsTheAccessKinds) {
  struct kind_case {
    uint32_t code;
    // kind, addr and third go into params[0..2] in that order.
    uintptr_t kind, addr, third;
    const char* line;
    const char* detail;
  };
  // Kind 0 is a read, 1 a write, 8 an execution and 3 other. Code 0xC0000006 also prints params[2]
  // as access detail, and divide-by-zero prints no access line.
  const kind_case cases[] = {
      {0xC0000005, 0, 0x1000, 0, "access:            read at address 0x0000000000001000 (4096)", nullptr},
      {0xC0000005, 1, 16, 0, "access:            write at address 0x0000000000000010 (16)", nullptr},
      {0xC0000006, 8, 0x20, 0xABC, "access:            execution at address 0x0000000000000020 (32)",
       "access detail:     0x0000000000000abc"},
      {0xC0000005, 3, 1, 0, "access:            other at address 0x0000000000000001 (1)", nullptr},
      {0xC0000094, 1, 1, 0, nullptr, nullptr},
  };
  // mkstemp replaces XXXXXX with a unique name and opens the file.
  char path[] = "/tmp/rx_report_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case truncates and rewinds the same file, so only its own report is read back.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    lseek(fd, 0, SEEK_SET);
    err_exception ex{};
    ex.code = c.code;
    ex.address = 0x401000;
    ex.nparams = 3;
    ex.params[0] = c.kind;
    ex.params[1] = c.addr;
    ex.params[2] = c.third;
    err_crash_report(fs_from_fd(fd), &ex);
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file and lowers it for case-blind matching.
    std::string text = lower(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_NE(text.find("exception address: 0x0000000000401000"), std::string::npos) << text;
    if (c.line != nullptr) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("access:"), std::string::npos) << text;
    }
    if (c.detail != nullptr) {
      EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("access detail"), std::string::npos) << text;
    }
    // ex is zero-initialised with no context attached, so no register section may appear.
    EXPECT_EQ(text.find("registers"), std::string::npos) << "no context, no registers";
  }
  close(fd);
  unlink(path);
}

TEST(CrashReport, ReportStaysWithinItsBufferWithALongIdentification) {
  auto r = run_child([] {
    // Static, so the string outlives the lambda. At 5000 bytes it is far longer than the report
    // buffer.
    static std::string id(5000, 'i');
    err_set_crash_handler(nullptr, id.c_str());
    err_crash_now(0xC0000005, 1);
  });
  ASSERT_TRUE(r.exited) << r.signal;
  EXPECT_EQ(r.code, 1);
  EXPECT_LT(r.err.size(), 1200u) << "report of at most 1024 bytes, CR LF and caption added";
}

TEST(CrashReport, ExceptionNames) {
  struct name_case {
    uint32_t code;
    const char* name;
  };
  const name_case cases[] = {
      {0x80000001, "EXCEPTION_GUARD_PAGE"},   {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"}, {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {0xC000013A, "CONTROL_C_EXIT"},         {0x12345678, "UNKNOWN_EXCEPTION"},
  };
  // Any code without a name gives UNKNOWN_EXCEPTION.
  for (const auto& c : cases) EXPECT_STREQ(err_exception_name(c.code), c.name);
}

TEST(FatalError, MessageThenExitCodeOne) {
  struct fatal_case {
    const char* what;
    bool box;
    const char* caption;
  };
  const fatal_case cases[] = {
      {"map viewer: no box, pause, exit", false, nullptr},
      {"receiver: box, closed at once without a display", true, "recv_test"},
      {"receiver without a caption", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_child([&c] {
      // A short pause before the exit keeps the test quick.
      err_fatal_delay_ms = 10;
      // With the box on and no display, the message is printed once more as the box text.
      err_box_enabled = c.box;
      err_caption = c.caption;
      err_fatal("cannot open %s (code %i)", "settings.txt", 42);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot open settings.txt (code 42)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Fatal error"), std::string::npos) << r.err;
    // With a box the text appears once more as the (console) box.
    EXPECT_EQ(count_of(r.err, "cannot open settings.txt"), c.box ? 2u : 1u) << r.err;
    if (c.caption != nullptr) {
      // A caption adds the title "<caption> - fatal error".
      EXPECT_NE(r.err.find(std::string(c.caption) + " - fatal error"), std::string::npos) << r.err;
    }
  }
}

TEST(FatalError, FatalBoxThreadEndsTheProcess) {
  auto r = run_child([] {
    // Returns the box thread's handle. Exit 6 marks a null handle, and the box thread itself
    // prints "caption: message" and ends the process with 1.
    thr_handle h = err_fatal_box("caption text", "box message");
    if (h == nullptr) _exit(6);
    wait_forever();
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("caption text: box message"), std::string::npos) << r.err;
}
