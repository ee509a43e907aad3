// Kernels that gain from a wider vector unit are compiled twice, for AVX2 and
// for the baseline instruction set (three times with AVX-512, below); the loader picks the one the processor
// runs. The arithmetic is the same integer code in both, so results agree
// bit for bit.
//
// The thread sanitizer instruments the loader's choosing function, which runs
// before the sanitizer is ready; its builds take the baseline code only, as
// do builds that define DSP_NO_VECTOR_CLONES themselves (a test of the
// baseline code).
#pragma once

#ifndef DSP_NO_VECTOR_CLONES
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DSP_NO_VECTOR_CLONES
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define DSP_NO_VECTOR_CLONES
#endif
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && defined(DSP_VECTOR_TARGET) && \
    !defined(DSP_NO_VECTOR_CLONES)
// One copy only, for the instruction set named (a test of that copy on a
// processor whose loader would pick another).
#define DSP_VECTOR_CLONES __attribute__((target(DSP_VECTOR_TARGET)))
#define DSP_VECTOR_CLONES_512 __attribute__((target(DSP_VECTOR_TARGET)))
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(DSP_NO_VECTOR_CLONES)
#define DSP_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
// Kernels whose loops also use 512-bit vectors (or their 64-bit multiply)
// get a third copy for processors with AVX-512 F/DQ/BW/VL.
#define DSP_VECTOR_CLONES_512 __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define DSP_VECTOR_CLONES
#define DSP_VECTOR_CLONES_512
#endif
