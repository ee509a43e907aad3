// The program record of recv_a (recv_a_program.cpp).
#pragma once
#include "receiver/rx_program.h"

extern const rx_program recv_a_program;
