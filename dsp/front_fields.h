// Fields of the front end (shift, mix, decimation) and the channel filter selection.
#pragma once
#include <atomic>
#include <cstdint>

struct dsp_filter;

struct rx_front_fields {
  std::atomic<bool> afc_on{false};                       // frequency tracking; the fine shift runs only when set
  std::atomic<int32_t> filter_table{0};                  // 0 = table A, 1 = table B
  std::atomic<int32_t> filter_index{1};                  // 0..4 within the table
  std::atomic<const dsp_filter*> filter_current{nullptr};  // the selected filter record
  std::atomic<int32_t> bw_forced{0};                     // Hz; 0, or the bandwidth every remote choice must use
};
