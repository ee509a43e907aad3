// Kernels that gain from a wider vector unit are compiled twice, for AVX2 and
// for the baseline instruction set; the loader picks the one the processor
// runs. The arithmetic is the same integer code in both, so results agree
// bit for bit.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DSP_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define DSP_VECTOR_CLONES
#endif
