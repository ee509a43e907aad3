// Fields of the audio path.
#pragma once
#include <atomic>
#include <cstdint>

struct rx_audio_fields {
};
