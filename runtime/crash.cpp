// Crash reports: faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) are caught on a
// signal stack of the thread, named with the exception codes of the crash
// table, and reported with the processor registers before the process ends.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "runtime/con.h"
#include "runtime/err.h"
#include "runtime/fs.h"
#include "runtime/stored_text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

// When non-zero, a crashing thread that reaches the default filter ends itself with thr_exit(0)
// and leaves the process running, with no report.
std::atomic<int32_t> err_quiet_crash{0};
// Set from 0 to 1 by the first thread that reaches the default filter's report, so at most one
// report is made per process.
std::atomic<int32_t> err_crash_in_progress{0};

namespace {

// Size of the report buffer, terminator included. Every append stops one byte short of it, so a
// long report is cut off, never overrun.
constexpr int32_t crash_report_size = 1024;
constexpr int32_t crash_id_max = 512;           // characters of the identification text in a report
constexpr size_t crash_stack_size = 256 * 1024;  // room for the report and a message box
// Default code of SIGSEGV; crash_fill upgrades it to code_stack_overflow when the fault lies near
// the stack pointer.
constexpr uint32_t code_access_violation = 0xC0000005;
constexpr uint32_t code_in_page_error = 0xC0000006;
constexpr uint32_t code_stack_overflow = 0xC00000FD;
constexpr uintptr_t crash_stack_reach = 64 * 1024;  // a fault this close to the stack pointer is an overflow

struct crash_name {
  uint32_t code;
  txt_stored name;
};
const crash_name crash_names[] = {
    {0x80000001, TX("EXCEPTION_GUARD_PAGE")},
    {0x80000002, TX("EXCEPTION_DATATYPE_MISALIGNMENT")},
    {0x80000003, TX("EXCEPTION_BREAKPOINT")},
    {0x80000004, TX("EXCEPTION_SINGLE_STEP")},
    {0xC0000005, TX("EXCEPTION_ACCESS_VIOLATION")},
    {0xC0000006, TX("EXCEPTION_IN_PAGE_ERROR")},
    {0xC0000008, TX("EXCEPTION_INVALID_HANDLE")},
    {0xC000001D, TX("EXCEPTION_ILLEGAL_INSTRUCTION")},
    {0xC0000025, TX("EXCEPTION_NONCONTINUABLE_EXCEPTION")},
    {0xC0000026, TX("EXCEPTION_INVALID_DISPOSITION")},
    {0xC000008C, TX("EXCEPTION_ARRAY_BOUNDS_EXCEEDED")},
    {0xC000008D, TX("EXCEPTION_FLT_DENORMAL_OPERAND")},
    {0xC000008E, TX("EXCEPTION_FLT_DIVIDE_BY_ZERO")},
    {0xC000008F, TX("EXCEPTION_FLT_INEXACT_RESULT")},
    {0xC0000090, TX("EXCEPTION_FLT_INVALID_OPERATION")},
    {0xC0000091, TX("EXCEPTION_FLT_OVERFLOW")},
    {0xC0000092, TX("EXCEPTION_FLT_STACK_CHECK")},
    {0xC0000093, TX("EXCEPTION_FLT_UNDERFLOW")},
    {0xC0000094, TX("EXCEPTION_INT_DIVIDE_BY_ZERO")},
    {0xC0000095, TX("EXCEPTION_INT_OVERFLOW")},
    {0xC0000096, TX("EXCEPTION_PRIV_INSTRUCTION")},
    {0xC00000FD, TX("EXCEPTION_STACK_OVERFLOW")},
    {0xC000013A, TX("CONTROL_C_EXIT")},
};

// Null means crash_default_filter handles the crash.
std::atomic<err_crash_filter> crash_filter{nullptr};
std::atomic<const char*> crash_program_id{nullptr};
std::atomic<bool> crash_installed{false};

// Depth of crash handling in this thread: a fault inside the handler itself
// ends the process at once instead of recursing.
__attribute__((tls_model("initial-exec"))) thread_local int32_t crash_depth = 0;

pthread_key_t crash_stack_key;
pthread_once_t crash_stack_once = PTHREAD_ONCE_INIT;

// Runs as the key's destructor when a thread ends. The stack is unmapped only if disabling it
// succeeded, so a stack the kernel may still switch to is never freed.
void crash_stack_release(void* stack) {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (sigaltstack(&off, nullptr) == 0) munmap(stack, crash_stack_size);
}

// Run once through pthread_once, before the first per-thread stack is stored under the key.
void crash_stack_key_create() { pthread_key_create(&crash_stack_key, crash_stack_release); }

// Appends text to a report, keeping it within its buffer.
void crash_append(char* out, int32_t* len, txt_in text, int32_t limit) {
  // Copies at most limit - 1 characters and always terminates. With limit 1024 and *len at 1020,
  // three characters are copied and *len stops at 1023. A text for which txt_is_char holds adds
  // nothing.
  const char* plain = txt_is_char(text) ? "" : text;
  while (*len < limit - 1 && *plain != 0) out[(*len)++] = *plain++;
  out[*len] = 0;
}

template <class... A>
void crash_appendf(char* out, int32_t* len, txt_in fmt, A... a) {
  char piece[256];
  txt_format(piece, fmt, a...);
  crash_append(out, len, piece, crash_report_size);
}

txt_stored crash_kind_text(uintptr_t kind) {
  switch (kind) {
    case 0: return TX("read");
    case 1: return TX("write");
    case 8: return TX("execution");
    default: return TX("other");
  }
}

[[noreturn]] void crash_end() {
  con_restore();
  _exit(1);
}

#if defined(__x86_64__)
// Reads one general register from the machine context that the kernel saved at the fault.
uint64_t reg(const ucontext_t* uc, int r) { return static_cast<uint64_t>(uc->uc_mcontext.gregs[r]); }
#endif

void crash_registers(char* out, int32_t* len, const void* context) {
#if defined(__x86_64__)
  if (context == nullptr) return;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  uint64_t seg = reg(uc, REG_CSGSFS);
  // REG_CSGSFS packs three 16-bit selectors: CS in bits 0-15, GS in 16-31, FS in 32-47.
  uint64_t cs = seg & 0xFFFF, gs = (seg >> 16) & 0xFFFF, fs = (seg >> 32) & 0xFFFF;
  crash_append(out, len, TX("Registers:\n"), crash_report_size);
  crash_appendf(out, len, TX("CS  %~016x  RIP %~016x  RAX %~016x  RBX %~016x\n"), cs, reg(uc, REG_RIP),
                reg(uc, REG_RAX), reg(uc, REG_RBX));
  crash_appendf(out, len, TX("FS  %~016x  RSP %~016x  RCX %~016x  RDX %~016x\n"), fs, reg(uc, REG_RSP),
                reg(uc, REG_RCX), reg(uc, REG_RDX));
  crash_appendf(out, len, TX("GS  %~016x  RBP %~016x  RSI %~016x  RDI %~016x\n"), gs, reg(uc, REG_RBP),
                reg(uc, REG_RSI), reg(uc, REG_RDI));
  crash_appendf(out, len, TX("EFL %~016x  R8  %~016x  R9  %~016x  R10 %~016x\n"), reg(uc, REG_EFL),
                reg(uc, REG_R8), reg(uc, REG_R9), reg(uc, REG_R10));
  crash_appendf(out, len, TX("ERR %~016x  R11 %~016x  R12 %~016x  R13 %~016x\n"), reg(uc, REG_ERR),
                reg(uc, REG_R11), reg(uc, REG_R12), reg(uc, REG_R13));
  crash_appendf(out, len, TX("TRP %~016x  R14 %~016x  R15 %~016x  CR2 %~016x\n"), reg(uc, REG_TRAPNO),
                reg(uc, REG_R14), reg(uc, REG_R15), reg(uc, REG_CR2));
#else
  (void)out;
  (void)len;
  (void)context;
#endif
}

// Gives each SIGFPE si_code a code from the crash table, so the report names it like the other
// faults. A si_code not listed here falls back to 0xC0000090.
uint32_t crash_fpe_code(int si_code) {
  switch (si_code) {
    case FPE_INTDIV: return 0xC0000094;
    case FPE_INTOVF: return 0xC0000095;
    case FPE_FLTDIV: return 0xC000008E;
    case FPE_FLTOVF: return 0xC0000091;
    case FPE_FLTUND: return 0xC0000093;
    case FPE_FLTRES: return 0xC000008F;
    case FPE_FLTSUB: return 0xC000008C;
    default: return 0xC0000090;
  }
}

// Builds the exception record of a fault signal.
void crash_fill(int sig, const siginfo_t* si, const ucontext_t* uc, err_exception* ex) {
  uintptr_t addr = reinterpret_cast<uintptr_t>(si->si_addr);
  uintptr_t kind = 0;
  uintptr_t sp = 0;
  ex->context = uc;
#if defined(__x86_64__)
  ex->address = static_cast<uintptr_t>(reg(uc, REG_RIP));
  sp = static_cast<uintptr_t>(reg(uc, REG_RSP));
  // Page-fault error code: bit 1 a write, bit 4 an instruction fetch.
  uint64_t err = reg(uc, REG_ERR);
  // Gives the access kind that crash_kind_text prints. An error code of 0x6 has bit 1 set and bit
  // 4 clear, which gives 1 (write). 0x14 gives 8 (execution). An instruction fetch takes
  // precedence over a write.
  kind = (err & 0x10) != 0 ? 8 : (err & 0x2) != 0 ? 1 : 0;
#else
  ex->address = addr;
#endif
  switch (sig) {
    case SIGSEGV:
      ex->code = code_access_violation;
      // A fault within 64 KiB either side of the stack pointer counts as an overflow. With sp
      // 0x100000 and addr 0x0FF000, 0x0FF000 + 0x10000 reaches sp, so the code becomes stack
      // overflow. A null address never does. Off x86_64, sp stays 0 and this check never fires.
      if (sp != 0 && addr + crash_stack_reach >= sp && addr <= sp + crash_stack_reach && addr != 0)
        ex->code = code_stack_overflow;
      ex->nparams = 2;
      ex->params[0] = kind;
      ex->params[1] = addr;
      break;
    case SIGBUS:
      // A misaligned access gets code 0x80000002 with no parameters, so the report prints no
      // access line for it. nparams stays at the 0 of the zero-initialised record.
      if (si->si_code == BUS_ADRALN) {
        ex->code = 0x80000002;
        break;
      }
      ex->code = code_in_page_error;
      ex->nparams = 3;
      ex->params[0] = kind;
      ex->params[1] = addr;
      ex->params[2] = static_cast<uintptr_t>(si->si_code);
      break;
    case SIGILL:
      // A privileged opcode or register gives 0xC0000096. Any other SIGILL gives the
      // illegal-instruction code.
      ex->code = si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
      break;
    case SIGFPE:
      ex->code = crash_fpe_code(si->si_code);
      break;
    default:
      ex->code = 0xC0000025;
      break;
  }
}

void crash_default_filter(const err_exception* ex) {
  if (err_quiet_crash.load() != 0) {
    crash_depth = 0;
    thr_exit(0);
  }
  sys_priority_normal();
  // compare_exchange succeeds only for the thread that finds the flag at 0. Every later crashing
  // thread sleeps until the first one's crash_end ends the process.
  int32_t idle = 0;
  if (!err_crash_in_progress.compare_exchange_strong(idle, 1)) {
    // Another thread is reporting; its report ends the process.
    for (;;) thr_sleep_ms(1000);
  }
  err_crash_report(fs_null, ex);
}

void crash_dispatch(const err_exception* ex) {
  // The depth is never decremented, because every path below ends the process. A second fault in
  // this thread while handling the first one ends the process at once.
  if (++crash_depth > 1) crash_end();
  err_crash_filter f = crash_filter.load();
  if (f != nullptr)
    f(ex);
  else
    crash_default_filter(ex);
  // Reached if the filter returns, so the process ends whatever the filter does.
  crash_end();
}

void crash_signal(int sig, siginfo_t* si, void* context) {
  err_exception ex{};
  // ex starts zeroed, so nparams and params stay 0 for signals that set none.
  crash_fill(sig, si, static_cast<const ucontext_t*>(context), &ex);
  crash_dispatch(&ex);
}

}  // namespace

// Linear search of the crash table. An unlisted code gets UNKNOWN_EXCEPTION. The name is
// deciphered in place the first time it is used.
const char* err_exception_name(uint32_t code) {
  for (const crash_name& n : crash_names)
    if (n.code == code) return txt_decipher(n.name);
  return txt_decipher(TX("UNKNOWN_EXCEPTION"));
}

void err_thread_crash_stack() {
  stack_t current{};
  // Returns early if this thread already has an enabled alternate signal stack, so repeated calls
  // keep the first stack.
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  pthread_once(&crash_stack_once, crash_stack_key_create);
  // MAP_NORESERVE reserves no swap for the 256 KiB, which is used only when a fault is handled on
  // it.
  void* stack = mmap(nullptr, crash_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = crash_stack_size;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(stack, crash_stack_size);
    return;
  }
  // The key's destructor frees this stack when the thread exits.
  pthread_setspecific(crash_stack_key, stack);
}

// Each call replaces the filter and keeps the program-id pointer itself, which is read only when a
// report is formatted. The handlers are installed only by the first call. Each other thread that
// should survive its own stack overflow long enough to report needs err_thread_crash_stack.
void err_set_crash_handler(err_crash_filter filter, txt_in program_id) {
  crash_filter.store(filter);
  crash_program_id.store(program_id);
  err_thread_crash_stack();
  if (crash_installed.exchange(true)) return;
  struct sigaction sa{};
  sa.sa_sigaction = crash_signal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER lets a fault inside the handler come back to it, where it
  // ends the process instead of leaving the kernel to kill it silently.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
  for (int s : signals) sigaction(s, &sa, nullptr);
}

// out must hold crash_report_size bytes. The return value is the report's length.
int32_t err_crash_format(const err_exception* ex, char* out) {
  int32_t len = 0;
  out[0] = 0;
  crash_append(out, &len, TX("\n"), crash_report_size);
  const char* id = crash_program_id.load();
  if (id != nullptr && !txt_is_char(id)) {
    // The identification text may be rebuilt while we read it: take a bounded copy.
    char copy[crash_id_max + 1];
    const char* plain = id;
    size_t n = strnlen(plain, crash_id_max);
    memcpy(copy, plain, n);
    copy[n] = 0;
    crash_append(out, &len, copy, crash_report_size);
  }
  crash_append(out, &len, TX("\nThe program stopped on an unhandled exception.\n"), crash_report_size);
  crash_appendf(out, &len, TX("Exception code:    0x%08x\n"), ex->code);
  crash_appendf(out, &len, TX("Exception name:    %s\n"), err_exception_name(ex->code));
  crash_appendf(out, &len, TX("Exception address: 0x%~016x\n"), static_cast<uint64_t>(ex->address));
  // The access line needs the kind and address that crash_fill stores for SIGSEGV and for
  // non-alignment SIGBUS. For execution faults with a third parameter, that parameter is also
  // printed.
  if ((ex->code == code_access_violation || ex->code == code_in_page_error) && ex->nparams >= 2) {
    crash_appendf(out, &len, TX("Access:            %s at address 0x%~016x (%~u)\n"), crash_kind_text(ex->params[0]),
                  static_cast<uint64_t>(ex->params[1]), static_cast<uint64_t>(ex->params[1]));
    if (ex->params[0] == 8 && ex->nparams >= 3)
      crash_appendf(out, &len, TX("Access detail:     0x%~016x\n"), static_cast<uint64_t>(ex->params[2]));
  }
  // Prints nothing when the record has no context, for example when getcontext failed in
  // err_crash_now.
  crash_registers(out, &len, ex->context);
  return len;
}

void err_crash_report(fs_handle h, const err_exception* ex) {
  char report[crash_report_size];
  int32_t len = err_crash_format(ex, report);
  // With a handle, the report is only written there. Without one, it gets a closing line and is
  // shown in a message box.
  if (h != fs_null) {
    txt_write_to(h, report);
    return;
  }
  crash_append(report, &len, TX("\nThe program will end now."), crash_report_size);
  err_message_box(0x10010, TX("Program crash"), report);
}

// Reports a crash raised by the program itself. code is named from the crash table, and caller
// becomes the reported address. No parameters are set, so no access line appears.
void err_crash_now(uint32_t code, uintptr_t caller) {
  ucontext_t uc;
  err_exception ex{};
  ex.code = code;
  ex.address = caller;
  ex.context = getcontext(&uc) == 0 ? &uc : nullptr;
  crash_dispatch(&ex);
  crash_end();
}
