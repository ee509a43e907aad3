// Run-time binding of the FFT library. The library is found by its file name
// (the program's own directory first), so no link-time dependency exists and
// a missing library is one clear message at start-up.
#include "dsp/fft.h"
#include "runtime/err.h"
#include "runtime/lib.h"
#include "runtime/stored_text.h"
#include "runtime/txt.h"

uint32_t dsp_fft_flags = dsp_fft_plan_flags;
dsp_fft_library dsp_fft;

namespace {

txt_stored fft_library_name() { return TX("libfftw3f.so.3"); }

struct fft_entry {
  txt_stored name;
  void** slot;
};

}  // namespace

// Returns 0 at once when a handle is already bound. The entries are bound into a local record and
// copied to dsp_fft only when all of them are found, so on failure dsp_fft keeps a null handle and
// the next call tries again.
int32_t dsp_fft_load(char* message) {
  if (dsp_fft.handle) return 0;
  char scratch[256];
  // A null message writes into this local buffer, so the failure text is built and then dropped.
  if (!message) message = scratch;
  message[0] = 0;
  void* lib = sys_load_library(fft_library_name());
  if (!lib) {
    char why[200];
    sys_library_error(why, sizeof why);
    txt_format(message, TX("cannot load the FFT library %s (%s)"), fft_library_name(), why);
    return 1;
  }
  dsp_fft_library bound{};
  bound.handle = lib;
  const fft_entry entries[] = {
      {TX("fftwf_import_wisdom_from_string"), reinterpret_cast<void**>(&bound.import_wisdom)},
      {TX("fftwf_export_wisdom_to_string"), reinterpret_cast<void**>(&bound.export_wisdom)},
      {TX("fftwf_malloc"), reinterpret_cast<void**>(&bound.alloc)},
      {TX("fftwf_plan_dft_1d"), reinterpret_cast<void**>(&bound.plan_1d)},
      {TX("fftwf_execute"), reinterpret_cast<void**>(&bound.execute)},
  };
  for (const fft_entry& e : entries) {
    void* p = sys_library_entry(lib, e.name);
    if (!p) {
      txt_format(message, TX("the FFT library %s has no entry %s"), fft_library_name(), e.name);
      // The handle is released before returning 2, so a failed bind leaves no library loaded.
      sys_free_library(lib);
      return 2;
    }
    *e.slot = p;
  }
  dsp_fft = bound;
  return 0;
}

void dsp_fft_require() {
  char message[512];
  if (dsp_fft_load(message) != 0) err_fatal(TX("%s"), message);
}

dsp_fft_plan dsp_fft_plan_forward(int32_t n, float* in, float* out) {
  return dsp_fft.plan_1d(n, in, out, dsp_fft_forward, dsp_fft_flags);
}

// Each complex value is two floats, so data + n is complex value n / 2 and the loop trades n
// floats. For n = 4, floats 0..3 trade with floats 4..7, which moves complex values 0, 1 to
// positions 2, 3.
void dsp_fft_swap_halves(float* data, int32_t n) {
  // Complex value k trades places with k + n / 2.
  float* upper = data + n;
  for (int32_t k = 0; k < n; k++) {
    float t = data[k];
    data[k] = upper[k];
    upper[k] = t;
  }
}

namespace {

int32_t line_length(const char* p) {
  int32_t n = 0;
  while (p[n] != 0 && p[n] != '\n') n++;
  return n;
}

int32_t line_count(const char* p) {
  int32_t n = 0;
  // A final newline starts no further line: both "a\nb" and "a\nb\n" count 2.
  for (; *p != 0; p += line_length(p), p += *p == '\n' ? 1 : 0) n++;
  return n;
}

// Whether the line at `line` (length n) occurs as a whole line of text.
bool has_line(const char* text, const char* line, int32_t n) {
  for (const char* p = text; *p != 0;) {
    const int32_t m = line_length(p);
    // Only lines of the same length are compared character by character, so a line that is a
    // prefix of another never matches.
    if (m == n) {
      int32_t i = 0;
      while (i < n && p[i] == line[i]) i++;
      if (i == n) return true;
    }
    p += m;
    if (*p == '\n') p++;
  }
  return false;
}

}  // namespace

bool dsp_fft_same_wisdom(const char* a, const char* b) {
  // Two nulls are equal; one null and one text are not.
  if (a == nullptr || b == nullptr) return a == b;
  int32_t la = 0, lb = 0;
  while (a[la] != 0) la++;
  while (b[lb] != 0) lb++;
  // Unequal total length or line count rejects at once, before any line search.
  if (la != lb || line_count(a) != line_count(b)) return false;
  for (const char* p = a; *p != 0;) {
    const int32_t n = line_length(p);
    if (!has_line(b, p, n)) return false;
    p += n;
    if (*p == '\n') p++;
  }
  return true;
}
