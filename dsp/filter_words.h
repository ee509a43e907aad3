// Channel-description keywords of the filter choice by text.
#pragma once
#include <cstdint>
#include "runtime/stored_text.h"

// Keywords looked for in an upper-cased channel description, in checking order; a later find overrides an earlier one.
inline constexpr txt_stored dsp_filter_words[21] = {
    TX("6K25"),                                             // 6.25 kHz channel
    TX("15K"), TX("20K"),                                   // 15 and 20 kHz channel spacing
    TX("NXDN"), TX("DPMR"), TX("D-STAR"),                   // 6.25 kHz digital voice
    TX("12K5"), TX("12.5K"),                                // 12.5 kHz channel
    TX("DMR"), TX("P25"), TX("NFM"), TX("YSF"), TX("C4FM"), TX("POCSAG"),  // 12.5 kHz modes
    TX("MURS"),                                             // 20 kHz shared channels
    TX("AIRBAND"), TX("AVIATION"), TX("VOLMET"),            // air band voice
    TX("CB27"), TX("CITIZEN"),                             // citizens band
    TX("WIDE")};                                            // 25 kHz wide channel
// Filter index each keyword of dsp_filter_words selects.
inline constexpr int8_t dsp_filter_word_index[21] = {0, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1,
                                                     1, 1, 1, 2, 2, 2, 2, 2, 2, 3};
