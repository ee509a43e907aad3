// Page blocks, arenas, scratch areas, fill and overlapping moves.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mem.h"
#include "runtime/thr.h"

namespace {

// Rounds p down to the start of its page, because mincore accepts only page-aligned addresses, and
// asks about that one page; mincore fails when the page is not mapped, so false means the page has
// been unmapped.
bool mapped(const void* p) {
  unsigned char v;
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) / mem_page_size() * mem_page_size());
  return mincore(page, 1, &v) == 0;
}

TEST(PageMemory, PageSizeIsAPowerOfTwo) {
  const uint32_t p = mem_page_size();
  EXPECT_GE(p, 4096u);
  // A power of two has a single bit set, so p & (p - 1) clears it to 0; 4096 & 4095 is 0, while
  // 6144 & 6143 is 4096.
  EXPECT_EQ(p & (p - 1), 0u);
  EXPECT_EQ(mem_page_size(), p);
}

TEST(PageMemory, BlocksAreWholeZeroedPagesAndGoAwayWhenFreed) {
  const size_t page = mem_page_size();
  // The sizes include 0 and each side of one page and of one megabyte; even a request for 0 bytes
  // must return a full zeroed page.
  const size_t sizes[] = {0, 1, page - 1, page, page + 1, 3 * page, (1u << 20) + 5};
  for (size_t n : sizes) {
    auto* b = static_cast<uint8_t*>(mem_alloc(n));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % page, 0u) << n;
    // The expected usable size is n rounded up to whole pages, and at least one page; with
    // 4096-byte pages, n = 4097 gives 8192, and n = 0 gives 0, which std::max raises to 4096.
    const size_t whole = std::max<size_t>(page, (n + page - 1) / page * page);
    for (size_t i = 0; i < whole; i++) ASSERT_EQ(b[i], 0) << "size " << n << " byte " << i;
    std::memset(b, 0xA5, whole);  // the whole rounded block is usable
    EXPECT_EQ(mem_free(b), 0);
    // mapped checks only the first page, so this shows that the block's start was returned to the
    // system.
    EXPECT_FALSE(mapped(b)) << "block of " << n << " still mapped after mem_free";
  }
}

TEST(PageMemory, BlocksDoNotOverlap) {
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 20; i++) {
    // Each block gets its own fill value, so any later block that shares bytes with an earlier one
    // shows up as a wrong value in the check below.
    blocks.push_back(static_cast<uint8_t*>(mem_alloc(1000 + i)));
    std::memset(blocks.back(), i + 1, 1000 + i);
  }
  for (int i = 0; i < 20; i++) {
    for (int k = 0; k < 1000 + i; k++) ASSERT_EQ(blocks[i][k], i + 1);
    mem_free(blocks[i]);
  }
}

TEST(PageMemoryDeath, ReleasingWhatWasNotAllocatedIsFatal) {
  // The threadsafe style runs each death-test child as a fresh copy of the test binary, not as a
  // fork of a process that other tests have filled with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t page = mem_page_size();
  auto* b = static_cast<uint8_t*>(mem_alloc(3 * page));
  // An address inside a block, one page past its start, is not something mem_free accepts; the
  // child must exit with code 1 and print the message.
  EXPECT_EXIT(mem_free(b + page), testing::ExitedWithCode(1), "Memory release failed");
  // The double free runs only in the child, so the parent's b is still allocated and is freed
  // normally at the end.
  EXPECT_EXIT(
      {
        mem_free(b);
        mem_free(b);
      },
      testing::ExitedWithCode(1), "Memory release failed");
  mem_free(b);
}

TEST(PageMemoryDeath, ExhaustionNamesTheSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2^62 bytes cannot be provided; the message must give the request in decimal, and 1 << 62 is
  // 4611686018427387904.
  EXPECT_EXIT(mem_alloc(size_t{1} << 62), testing::ExitedWithCode(1), "4611686018427387904");
}

// ---- arenas ----

TEST(Arena, CommitsStepByStepAsTakesCrossSteps) {
  // Reserving only sets up the bounds: committed and next both start at base, so no step is
  // committed before the first take.
  const uint32_t mb = 1u << 20;
  mem_arena a{};
  uint8_t* base = static_cast<uint8_t*>(mem_arena_reserve(&a, 10 * mb, mb));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(a.base, base);
  EXPECT_EQ(a.total, 10 * mb);
  EXPECT_EQ(a.step, mb);
  EXPECT_EQ(a.committed, base);
  EXPECT_EQ(a.next, base);

  struct take_case {
    uint32_t n;
    uint32_t offset;     // expected offset of the result
    uint32_t committed;  // committed bytes afterwards
  };
  // Trace of the last two cases: after the take ending exactly at mb, one more byte at offset mb
  // commits up to 2 mb; the next take starts at mb + 1 and ends at 4.5 mb + 1, so the commit mark
  // rounds up to 5 mb.
  const take_case takes[] = {
      {100, 0, mb},                        // first take commits the first step
      {mb - 200, 100, mb},                 // still inside the first step
      {100, mb - 100, mb},                 // ends exactly at the committed end
      {1, mb, 2 * mb},                     // crossing commits the second step
      {3 * mb + mb / 2, mb + 1, 5 * mb},   // a large take commits several steps
  };
  for (const auto& t : takes) {
    auto* p = static_cast<uint8_t*>(mem_arena_take(&a, t.n));
    EXPECT_EQ(p - base, static_cast<ptrdiff_t>(t.offset)) << t.n;
    EXPECT_EQ(a.committed - base, static_cast<ptrdiff_t>(t.committed)) << t.n;
    // Sampling every 997th byte checks for zero fill without reading all 3.5 MB of the largest
    // take.
    for (uint32_t i = 0; i < t.n; i += 997) ASSERT_EQ(p[i], 0);
    std::memset(p, 0x5A, t.n);  // every byte handed out is writable
  }
}

TEST(Arena, SizesRoundToPagesAndSteps) {
  const uint32_t page = mem_page_size();
  mem_arena a{};
  // The total rounds up to whole pages, so 3 pages plus 1 byte becomes 4 pages; the step of page +
  // 1 becomes 2 pages, which the first take then commits.
  mem_arena_reserve(&a, 3 * page + 1, page + 1);
  EXPECT_EQ(a.step, 2 * page);
  EXPECT_EQ(a.total, 4 * page);
  mem_arena_take(&a, 1);
  EXPECT_EQ(a.committed - a.base, static_cast<ptrdiff_t>(2 * page));
}

TEST(Arena, ConcurrentTakesAreDisjoint) {
  mem_arena a{};
  // 4 threads × 2000 takes × 100 bytes comes to 800,000 bytes, well within the 8 MB reservation,
  // so only concurrency is being tested here.
  mem_arena_reserve(&a, 8u << 20, 64u << 10);
  const int threads = 4, per = 2000;
  std::vector<std::vector<uint8_t*>> got(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&a, &got, t] {
      for (int k = 0; k < per; k++) {
        auto* p = static_cast<uint8_t*>(mem_arena_take(&a, 100));
        std::memset(p, t + 1, 100);
        got[t].push_back(p);
      }
    });
  }
  for (auto& th : ts) th.join();
  std::vector<uint8_t*> all;
  for (int t = 0; t < threads; t++) {
    for (uint8_t* p : got[t]) {
      for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], t + 1);
      all.push_back(p);
    }
  }
  std::sort(all.begin(), all.end());
  // Once sorted, every neighbouring pair must be at least 100 bytes apart, so no two takes
  // overlap.
  for (size_t i = 1; i < all.size(); i++) ASSERT_GE(all[i] - all[i - 1], 100);
  // next must have advanced by exactly the sum of all takes, so takes of 100 bytes get no padding
  // and no take is lost to a race.
  EXPECT_EQ(a.next - a.base, static_cast<ptrdiff_t>(threads * per * 100));
}

TEST(ArenaDeath, TakingBeyondTheReservationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint32_t page = mem_page_size();
  // A take of 2 pages fills the reservation exactly; one more byte is fatal, and the message gives
  // the committed size in bytes.
  EXPECT_EXIT(
      {
        mem_arena a{};
        mem_arena_reserve(&a, 2 * page, page);
        mem_arena_take(&a, 2 * page);
        mem_arena_take(&a, 1);
      },
      testing::ExitedWithCode(1), "arena of " + std::to_string(2 * page) + " committed bytes");
}

// ---- scratch ----

// Runs body on a fresh thread, which starts without a scratch slot.
template <class F>
void on_fresh_thread(F body) {
  // Each thread has its own scratch slot, so a new thread guarantees the test starts at the
  // beginning of a fresh area.
  std::thread t(body);
  t.join();
}

// Two 30,720-byte pieces end at 61,440; a third would end at 92,160, past the 65,536-byte area, so
// it starts over at p1.
TEST(Scratch, ThirtyKilobytePiecesWrapOnTheThird) {
  on_fresh_thread([] {
    auto* p1 = static_cast<uint8_t*>(mem_scratch(30 * 1024));
    auto* p2 = static_cast<uint8_t*>(mem_scratch(30 * 1024));
    auto* p3 = static_cast<uint8_t*>(mem_scratch(30 * 1024));
    EXPECT_EQ(p2, p1 + 30 * 1024);
    EXPECT_EQ(p3, p1);
    std::memset(p2, 1, 30 * 1024);
    std::memset(p1, 2, 30 * 1024);
  });
}

TEST(Scratch, PiecesFillTheAreaUpToItsEnd) {
  on_fresh_thread([] {
    auto* first = static_cast<uint8_t*>(mem_scratch(1000));
    // 65 pieces of 1000 bytes end at 65,000; a piece that would end exactly
    // at 65,536 already counts as reaching the end.
    uint8_t* last = first;
    for (int i = 1; i < 65; i++) {
      last = static_cast<uint8_t*>(mem_scratch(1000));
      ASSERT_EQ(last, first + 1000 * i);
    }
    std::memset(last, 3, 1000);
    // 535 bytes placed at 65,000 end at 65,535, one byte short of the end, so the piece fits.
    EXPECT_EQ(mem_scratch(535), first + 65000);
    // This 1-byte piece would end exactly at 65,536, which counts as reaching the end, so it wraps
    // to the start.
    EXPECT_EQ(mem_scratch(1), first);
    EXPECT_EQ(mem_scratch(1), first + 1);
  });
}

// Each thread fills 60,000 bytes with its own index; the ready counter keeps all six alive
// together, so no ended thread's slot or area can be handed out again while the others check
// theirs.
TEST(Scratch, EachThreadHasItsOwnArea) {
  std::vector<uint8_t*> areas(6);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; i++) {
    ts.emplace_back([&, i] {
      areas[i] = static_cast<uint8_t*>(mem_scratch(60000));
      std::memset(areas[i], i, 60000);
      ready++;
      while (ready.load() < 6) thr_sleep_ms(1);  // all hold their areas at once
      for (int k = 0; k < 60000; k++)
        if (areas[i][k] != i) ADD_FAILURE() << "area of thread " << i << " overwritten";
    });
  }
  for (auto& t : ts) t.join();
  std::sort(areas.begin(), areas.end());
  // After sorting, neighbouring areas at least 60,000 bytes apart prove that no two threads
  // received overlapping areas.
  for (size_t i = 1; i < areas.size(); i++) EXPECT_GE(areas[i] - areas[i - 1], 60000);
}

TEST(Scratch, SlotsOfEndedThreadsAreReused) {
  // Four times as many threads as slots, none calling mem_scratch_release:
  // a thread's end must give its slot back.
  for (int i = 0; i < 512; i++) on_fresh_thread([] { std::memset(mem_scratch(100), 1, 100); });
  // Releasing a slot and then calling mem_scratch again must give the thread a working area.
  on_fresh_thread([] {
    mem_scratch(100);
    mem_scratch_release();
    mem_scratch_release();  // nothing left to give back
    std::memset(mem_scratch(100), 1, 100);
  });
}

// 130 threads each take a slot and never end, more than the 128 that the reuse test implies; if
// the table never fills, _exit(0) after 20 seconds makes the expected exit code 1 fail.
TEST(ScratchDeath, FullTableIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> stop{false};
        for (int i = 0; i < 130; i++) {
          std::thread([&stop] {
            mem_scratch(16);
            while (!stop.load()) thr_sleep_ms(10);
          }).detach();
        }
        thr_sleep_ms(20000);
        _exit(0);
      },
      testing::ExitedWithCode(1), "Scratch table full");
}

TEST(ScratchDeath, RequestAsLargeAsTheAreaIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A request the size of the whole area, 65,536 bytes, is fatal, and the message must contain the
  // requested size.
  EXPECT_EXIT(on_fresh_thread([] { mem_scratch(65536); }), testing::ExitedWithCode(1), "65536");
}

TEST(ScratchDeath, KeptAreasStayWithTheirSlots) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The small-area, keep-with-slot mode; in a child so the kept areas do not
  // leak into the other tests.
  EXPECT_EXIT(
      {
        mem_scratch_size = 8192;
        mem_scratch_keep = true;
        uint8_t* first = nullptr;
        uint8_t* second = nullptr;
        bool wrapped = false;
        on_fresh_thread([&] {
          // With the area set to 8,192 bytes, two 3,000-byte pieces end at 6,000, and the third
          // would end at 9,000, so it wraps to first.
          first = static_cast<uint8_t*>(mem_scratch(3000));
          mem_scratch(3000);
          wrapped = mem_scratch(3000) == first;  // 9000 passes 8192
          // In keep mode, releasing the slot leaves the area attached to it, so the next fresh
          // thread gets the same slot, lands inside first's area, and finds it still mapped.
          mem_scratch_release();
        });
        on_fresh_thread([&] { second = static_cast<uint8_t*>(mem_scratch(10)); });
        const bool same_area =
            second >= first && second < first + 8192 && mapped(first);
        _exit(wrapped && same_area ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// ---- fill and move ----

TEST(MemFill, FillsExactlyCountBytes) {
  // 64 bytes of 0x11, with 40 bytes filled starting at offset 8, so only bytes 8 to 47 may change;
  // the return value is the count of bytes filled.
  std::vector<uint8_t> buf(64, 0x11);
  EXPECT_EQ(mem_fill(buf.data() + 8, 40, 0xEE), 40u);
  for (int i = 0; i < 64; i++) EXPECT_EQ(buf[i], (i >= 8 && i < 48) ? 0xEE : 0x11) << i;
  // A count of zero writes nothing and returns 0.
  EXPECT_EQ(mem_fill(buf.data(), 0, 0), 0u);
  EXPECT_EQ(buf[0], 0x11);
}

// mem_move takes the source before the destination, unlike memmove; the expected buffer is built
// from a separate copy of the source range, so it matches a copy made with no overlap.
TEST(MemMove, OverlappingAndDisjointRanges) {
  struct move_case {
    size_t src, dst, n;
  };
  const move_case cases[] = {
      {0, 1, 99},       // one byte up: must not smear the first byte along
      {1, 0, 99},       // one byte down
      {0, 7, 93},       {7, 0, 93},      {10, 10, 50},  // onto itself
      {0, 50, 50},      {50, 0, 50},     // touching
      {0, 60, 30},      {60, 0, 30},     // disjoint
      {3, 4, 0},        // nothing
      {0, 3, 9997},     {3, 0, 9997},    // long, odd length
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(10000);
    // i * 7 + 1 makes each byte differ from its neighbour by 7 modulo 256, so a byte moved one
    // place off, or repeated along the buffer, does not match.
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> expect = buf;
    const std::vector<uint8_t> piece(buf.begin() + c.src, buf.begin() + c.src + c.n);
    std::copy(piece.begin(), piece.end(), expect.begin() + c.dst);
    mem_move(buf.data() + c.src, buf.data() + c.dst, c.n);
    EXPECT_EQ(buf, expect) << "src " << c.src << " dst " << c.dst << " n " << c.n;
  }
}

}  // namespace
