// The receiver's one process-wide state record. Each module keeps its fields
// in a record of its own; rx_state joins them so every field reads as rx.name.
// Fields written by one thread and read by another are atomics.
#pragma once
#include "receiver/rx_core_fields.h"
#include "dsp/front_fields.h"
#include "dsp/dsp_fields.h"
#include "dsp/audio_fields.h"

struct rx_state : rx_core_fields, rx_front_fields, rx_chain_fields, rx_audio_fields {};

extern rx_state rx;
