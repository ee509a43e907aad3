// Page memory, arenas and per-thread scratch areas, straight from the system's
// page mappings. Nothing here returns null: exhaustion ends the process.
#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/stored_text.h"
#include "runtime/thr.h"

uint32_t mem_scratch_size = 65536;
bool mem_scratch_keep = false;

namespace {

std::atomic<uint32_t> page_size_cache{0};

}  // namespace

uint32_t mem_page_size() {
  uint32_t p = page_size_cache.load(std::memory_order_relaxed);
  if (p == 0) {
    const long s = sysconf(_SC_PAGESIZE);
    p = s > 0 ? static_cast<uint32_t>(s) : 4096u;
    page_size_cache.store(p, std::memory_order_relaxed);
  }
  return p;
}

// ---------------------------------------------------------------------------
// Page blocks
//
// Releasing a mapping needs its length, which the callers do not pass back.
// Each block is therefore preceded by one page of its own that records the
// mapped length and a marker; the caller's part starts on the next page, so it
// is page-aligned, zero-filled and at least the requested size.

namespace {

constexpr uint64_t block_marker = 0x6D656D5F626C6B31ull;

struct block_header {
  uint64_t marker;
  uint64_t mapped;  // bytes mapped, header page included
};

[[noreturn]] void release_failed(const void* block, int32_t code, uintptr_t caller) {
  err_fatal(TX("Memory release failed: block %~x, error %i, called from %~x"), block, code, caller);
}

}  // namespace

void* mem_alloc(size_t n) {
  const size_t page = mem_page_size();
  // Requests too large to round are left to fail like any other exhaustion.
  const bool representable = n <= SIZE_MAX - 2 * page;
  size_t body = representable ? (n + page - 1) / page * page : 0;
  if (body == 0) body = page;  // even an empty request gets a block of its own
  const size_t mapped = body + page;

  static const uint32_t pauses_ms[] = {500, 1000, 2000};
  for (int attempt = 0;; attempt++) {
    if (representable) {
      void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m != MAP_FAILED) {
        block_header* h = static_cast<block_header*>(m);
        h->marker = block_marker;
        h->mapped = mapped;
        return static_cast<uint8_t*>(m) + page;
      }
    }
    if (attempt == 3) break;
    thr_sleep_ms(pauses_ms[attempt]);
  }
  err_fatal(TX("Out of memory: %~u bytes could not be allocated"), static_cast<uint64_t>(n));
}

// Never inlined: the fatal message names the caller's code position.
__attribute__((noinline)) int32_t mem_free(void* block) {
  const uintptr_t caller = RT_CALLER();
  const size_t page = mem_page_size();
  const uintptr_t a = reinterpret_cast<uintptr_t>(block);
  if (a < page || a % page != 0) release_failed(block, EINVAL, caller);
  block_header* h = reinterpret_cast<block_header*>(a - page);
  // The header page may not be mapped at all when the pointer did not come
  // from mem_alloc or was freed before; ask before touching it.
  unsigned char resident;
  if (mincore(h, page, &resident) != 0) release_failed(block, errno, caller);
  if (h->marker != block_marker) release_failed(block, EINVAL, caller);
  const size_t mapped = h->mapped;
  h->marker = 0;
  if (munmap(h, mapped) != 0) release_failed(block, errno, caller);
  return 0;
}

// ---------------------------------------------------------------------------
// Arenas
//
// Address space is reserved without access and made usable one step at a time.
// Commits never reach past the reserved range: on this system a protection
// change there could land on a neighbouring mapping instead of failing, so a
// take beyond the total fails its commits like exhausted memory does.

namespace {

ticket_lock arena_lock;
constexpr int32_t commit_attempts = 20;
constexpr uint32_t commit_pause_ms = 100;

}  // namespace

void* mem_arena_reserve(mem_arena* arena, uint32_t total, uint32_t step) {
  const uint64_t page = mem_page_size();
  uint64_t s = (uint64_t{step} + page - 1) / page * page;
  if (s == 0) s = page;
  const uint64_t t = (uint64_t{total} + s - 1) / s * s;
  void* m = MAP_FAILED;
  if (t != 0 && t <= UINT32_MAX)
    m = mmap(nullptr, t, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED)
    err_fatal(TX("Out of memory: %~u bytes of address space could not be reserved (step %~u)"), t, s);
  arena->total = static_cast<uint32_t>(t);
  arena->step = static_cast<uint32_t>(s);
  arena->base = static_cast<uint8_t*>(m);
  arena->committed = arena->base;
  arena->next = arena->base;
  return arena->base;
}

void* mem_arena_take(mem_arena* arena, uint32_t n) {
  thr_lock(&arena_lock);
  int32_t failures = 0;
  while (reinterpret_cast<uintptr_t>(arena->next) + n > reinterpret_cast<uintptr_t>(arena->committed)) {
    const uintptr_t reserved_end = reinterpret_cast<uintptr_t>(arena->base) + arena->total;
    const bool inside = reinterpret_cast<uintptr_t>(arena->committed) + arena->step <= reserved_end;
    if (inside && mprotect(arena->committed, arena->step, PROT_READ | PROT_WRITE) == 0) {
      arena->committed += arena->step;
      failures = 0;
      continue;
    }
    if (++failures == commit_attempts) {
      const uint64_t done = static_cast<uint64_t>(arena->committed - arena->base);
      const uint32_t step = arena->step;
      thr_unlock(&arena_lock);
      err_fatal(TX("Out of memory: arena of %~u committed bytes cannot grow by %u"), done, step);
    }
    thr_sleep_ms(commit_pause_ms);
  }
  void* result = arena->next;
  arena->next += n;
  thr_unlock(&arena_lock);
  return result;
}

void mem_arena_release(mem_arena* arena) {
  if (arena->base == nullptr) return;
  if (munmap(arena->base, arena->total) != 0) err_fatal(TX("An arena of %u bytes cannot be released"), arena->total);
  *arena = mem_arena{};
}

// ---------------------------------------------------------------------------
// Scratch areas
//
// One slot per thread, found without a lock because a thread only ever looks
// for its own id; claiming a slot takes the scratch lock. A thread that ends
// without thr_exit (a routine that returns, or a thread the runtime did not
// start) gives its slot back through a thread-exit hook, so dead threads do
// not fill the table.

namespace {

constexpr int32_t scratch_slots = 128;

struct scratch_slot {
  std::atomic<uint32_t> thread_id;  // 0: free
  uint8_t* start;                   // area; stays with the slot when areas are kept
  uint8_t* current;
  uint8_t* end;
};

scratch_slot scratch_table[scratch_slots];
ticket_lock scratch_lock;
std::atomic<int32_t> scratch_in_use{0};
pthread_once_t scratch_key_once = PTHREAD_ONCE_INIT;
pthread_key_t scratch_key;

void scratch_thread_end(void*) { mem_scratch_release(); }
void scratch_make_key() { pthread_key_create(&scratch_key, scratch_thread_end); }

scratch_slot* own_slot(uint32_t id) {
  for (int32_t i = scratch_slots - 1; i >= 0; i--)
    if (scratch_table[i].thread_id.load(std::memory_order_relaxed) == id) return &scratch_table[i];
  return nullptr;
}

scratch_slot* claim_slot(uint32_t id) {
  thr_lock(&scratch_lock);
  scratch_slot* s = nullptr;
  for (int32_t i = scratch_slots - 1; i >= 0; i--) {
    if (scratch_table[i].thread_id.load(std::memory_order_relaxed) == 0) {
      s = &scratch_table[i];
      break;
    }
  }
  if (s == nullptr) {
    thr_unlock(&scratch_lock);
    err_fatal(TX("Scratch table full: %i threads hold scratch areas"), scratch_slots);
  }
  s->thread_id.store(id, std::memory_order_relaxed);
  if (s->start == nullptr) {
    const uint32_t size = mem_scratch_size;
    s->start = static_cast<uint8_t*>(mem_alloc(size));
    s->current = s->start;
    s->end = s->start + size;
    scratch_in_use.fetch_add(1, std::memory_order_relaxed);
  }
  thr_unlock(&scratch_lock);
  pthread_once(&scratch_key_once, scratch_make_key);
  pthread_setspecific(scratch_key, s);
  return s;
}

}  // namespace

void* mem_scratch(uint32_t n) {
  const uint32_t id = thr_current_id();
  scratch_slot* s = own_slot(id);
  if (s == nullptr) s = claim_slot(id);
  const size_t size = static_cast<size_t>(s->end - s->start);
  if (n >= size) err_fatal(TX("Scratch request of %u bytes exceeds the %u-byte area"), n, static_cast<uint32_t>(size));
  if (static_cast<size_t>(s->end - s->current) <= n) s->current = s->start;
  void* result = s->current;
  s->current += n;
  return result;
}

void mem_scratch_release() {
  scratch_slot* s = own_slot(thr_current_id());
  if (s == nullptr) return;
  const bool keep = mem_scratch_keep;
  if (!keep) {
    mem_free(s->start);
    s->start = s->current = s->end = nullptr;
  }
  thr_lock(&scratch_lock);
  s->thread_id.store(0, std::memory_order_relaxed);
  if (!keep) scratch_in_use.fetch_sub(1, std::memory_order_relaxed);
  thr_unlock(&scratch_lock);
  pthread_once(&scratch_key_once, scratch_make_key);
  pthread_setspecific(scratch_key, nullptr);
}

// ---------------------------------------------------------------------------

uint32_t mem_fill(void* start, uint32_t count, uint8_t value) {
  std::memset(start, value, count);
  return count;
}

void mem_move(const void* src, void* dst, size_t n) { std::memmove(dst, src, n); }
