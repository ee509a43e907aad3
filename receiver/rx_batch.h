// Batch signal search (-rf): one-second recordings in the working directory
// are searched for narrow signals, reported to the network client (see
// rx_batch.cpp for the file names producers use).
#pragma once

// Stops the workers, lowers the priority and allocates the buffers.
void rx_batch_init();
// Works through the files while a client is ready; returns on quit or Esc.
void rx_batch_run();
