// Page memory, arenas, per-thread scratch (memory.cpp).
// Results: allocations never return null; exhaustion is a fatal error.
#pragma once
#include "runtime/rt_types.h"

struct mem_arena {
  uint32_t total;      // reserved bytes, a multiple of the commit step
  uint32_t step;       // bytes committed at a time
  uint8_t* base;
  uint8_t* committed;  // end of the committed part
  uint8_t* next;       // next byte to hand out
};

uint32_t mem_page_size();
void* mem_alloc(size_t n);        // zero-filled, never null
int32_t mem_free(void* block);
void* mem_arena_reserve(mem_arena* arena, uint32_t total, uint32_t step);
void* mem_arena_take(mem_arena* arena, uint32_t n);
// Gives the whole reservation back; the record reads as never reserved.
void mem_arena_release(mem_arena* arena);
void* mem_scratch(uint32_t n);    // n below the area size, else fatal
void mem_scratch_release();
extern uint32_t mem_scratch_size;  // bytes per scratch area (64 KB; 8 KB in the second map viewer)
extern bool mem_scratch_keep;      // keep areas with their slots on release (second map viewer)
uint32_t mem_fill(void* start, uint32_t count, uint8_t value);
void mem_move(const void* src, void* dst, size_t n);
