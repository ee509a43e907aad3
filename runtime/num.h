// Random numbers, sorting, logarithm and bearings (numeric.cpp).
// Results: values, never error codes.
#pragma once
#include "runtime/rt_types.h"

// lo..hi inclusive, any 32-bit range; hi below lo gives lo. Safe from any thread.
int32_t rnd_range(int32_t lo, int32_t hi);
int32_t rnd_range_mixed(int32_t lo, int32_t hi);
typedef int32_t (*sort_compare_fn)(void* ctx, int32_t i, int32_t j);
typedef void (*sort_swap_fn)(void* ctx, int32_t i, int32_t j);
void sort_quick(void* ctx, int32_t lo, int32_t hi, sort_compare_fn compare, sort_swap_fn swap);
float math_log10f(float x);  // -999.9 for x <= 0
void geo_bearing_distance(double lat1, double lon1, double lat2, double lon2, double* bearing, double* distance_km);
