// Fixed texts of the spectrum display (stored texts): the wisdom file, the
// label font, and the title's and labels' forms.
#pragma once
#include "runtime/stored_text.h"

#define DISP_WISDOM_FILE TX("fft_wisdom.txt")            // FFT wisdom, in the working directory
#define DISP_WISDOM_TEMP TX("%s.%u.tmp")                 // a new wisdom file before it replaces the old one
#define DISP_LABEL_FACE TX("DejaVu Sans")                // face of the cursor's labels
#define DISP_TITLE_BASE TX("%s spectrum")                // the title's start: the program's name
#define DISP_TITLE_LOST TX("%s spectrum - device lost")  // first form of the restart's flip
#define DISP_TITLE_RESTARTING TX("%s spectrum - restarting the device")  // second form
#define DISP_TITLE_BATCH TX("%s batch search %i .. %i x 100 kHz")        // the searched range
#define DISP_LABEL_FREQUENCY TX("%.5i MHz")              // cursor frequency, in units of 10 Hz
