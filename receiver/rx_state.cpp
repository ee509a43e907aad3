#include "receiver/rx_state.h"

rx_state rx;
