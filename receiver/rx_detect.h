// The digital detectors, the frequency tracking and the channel spectrum
// estimate of the receivers, installed as listeners of the chunk procedure.
// The kernels are in dsp/detect.h and dsp/detect16.h; this glue hands them
// the receiver's settings and carries the offset back into the front end.
// A program record's `detectors` names the install procedure of its form:
// the 8-bit receivers' detector with frequency tracking, or the 16-bit
// receivers' timing detector.
#pragma once
#include "dsp/detect.h"
#include "dsp/detect16.h"

extern dsp_det_state rx_det;            // processing thread, under dsp_lock
extern dsp_det16_state rx_det16;
extern dsp_spec_state rx_spec;
extern dsp_offset_memory rx_offsets;

// Plans the estimate's transform and installs both listeners; start-up calls
// it (through the program record) before the processing thread runs.
void rx_detect_install();
// The spectrum estimate alone, for a chain without this digital detector.
void rx_spectrum_install();
// The 16-bit receivers' detector and the spectrum estimate.
void rx_detect16_install();
// The listeners (tests call them directly).
int32_t rx_detect_chunk(const int32_t* iq, int32_t n, bool run);
// Runs on FM channels with network output (run) whose filter passes 9,500
// to 12,500 Hz; otherwise the lock is cleared. Returns dsp_digital_level
// while locked, else 0.
int32_t rx_detect16_chunk(const int32_t* iq, int32_t n, bool run);
void rx_spectrum_chunk(const int32_t* iq, int32_t n);
