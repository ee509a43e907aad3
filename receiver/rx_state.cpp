#include "receiver/rx_state.h"

#include <new>
#include "dsp/filters.h"

rx_state rx;

void rx_defaults(rx_state* st) {
  // Fields without an initialiser start at zero: value-initialisation zeroes
  // the record before the member initialisers run.
  st->~rx_state();
  new (st) rx_state();
  dsp_filters_design();
  st->filter_current.store(&dsp_filter_tables[0][1], std::memory_order_release);
  st->afc_on.store(true);  // kept only with network output (start-up decides)
  st->disp_place_a = 50;
  st->disp_place_b = 50;
  st->disp_width = 1024;
  st->fft_size = 16384;
  st->disp_fps = 10;
  st->step_list[0] = -6250;
  st->step_list[1] = 0;
}

void rx_reset() { rx_defaults(&rx); }
