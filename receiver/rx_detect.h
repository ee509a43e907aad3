// The digital detector, the frequency tracking and the channel spectrum
// estimate of the receivers, installed as listeners of the chunk procedure.
// The kernels are in dsp/detect.h; this glue hands them the receiver's
// settings and carries the tracked offset back into the front end.
#pragma once
#include "dsp/detect.h"

extern dsp_det_state rx_det;            // processing thread, under dsp_lock
extern dsp_spec_state rx_spec;
extern dsp_offset_memory rx_offsets;

// Plans the estimate's transform and installs both listeners; start-up calls
// it (through the program record) before the processing thread runs.
void rx_detect_install();
// The spectrum estimate alone, for a chain without this digital detector.
void rx_spectrum_install();
// The two listeners (tests call them directly).
int32_t rx_detect_chunk(const int32_t* iq, int32_t n, bool run);
void rx_spectrum_chunk(const int32_t* iq, int32_t n);
