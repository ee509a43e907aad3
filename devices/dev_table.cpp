/*
 * Holds a fixed table of device records and an atomic pointer to the current one, which starts at
 * the first entry.
 */
#include "devices/dev_record.h"

dev_record dev_table[dev_max_devices];
std::atomic<dev_record*> dev_current{&dev_table[0]};
