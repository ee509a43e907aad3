// The FFT library, loaded at run time by file name and bound by entry name.
// Complex single-precision forward transforms (sign -1) planned patiently
// with input destruction allowed (flags 33), buffers from the library's
// aligned allocator, wisdom kept as text.
//
// Load results: 0 loaded (also when already loaded), 1 the library file could
// not be loaded, 2 an entry point is missing. The message names the library
// and, for 2, the entry.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int32_t dsp_fft_forward = -1;        // transform sign
constexpr uint32_t dsp_fft_plan_flags = 33;    // patient planning that may destroy the input
constexpr uint32_t dsp_fft_quick_flags = 65;   // estimated planning (tests that need no tuned plan)
// The planner flags in use: the programs keep dsp_fft_plan_flags; a test may
// choose quick planning so it does not pay seconds for a tuned plan.
extern uint32_t dsp_fft_flags;

typedef void* dsp_fft_plan;

struct dsp_fft_library {
  void* handle;                                                     // null until loaded
  int (*import_wisdom)(const char* text);                           // 1 = accepted
  char* (*export_wisdom)();                                         // text from the library's own allocator
  void* (*alloc)(size_t bytes);                                     // aligned for its vector code
  dsp_fft_plan (*plan_1d)(int n, float* in, float* out, int sign, unsigned flags);  // interleaved complex
  void (*execute)(dsp_fft_plan plan);
};

extern dsp_fft_library dsp_fft;

// Loads the library and binds its entries; message (at least 256 bytes, may
// be null) receives the reason on failure.
int32_t dsp_fft_load(char* message);
// As dsp_fft_load, but any failure is fatal with the message.
void dsp_fft_require();
// Plans a forward complex transform of n points from in to out (n complex
// values each, from dsp_fft.alloc). The library must be loaded.
dsp_fft_plan dsp_fft_plan_forward(int32_t n, float* in, float* out);
// Exchanges the two halves of n complex values, so that 0 Hz moves from bin 0
// to bin n / 2 (n even).
void dsp_fft_swap_halves(float* data, int32_t n);
// True when two wisdom texts hold the same entries. The library writes its
// entries in the order of its own tables, which an import followed by an
// export does not keep, so the texts are compared line by line in any order.
bool dsp_fft_same_wisdom(const char* a, const char* b);
