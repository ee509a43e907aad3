// The program record of recv_b (recv_b_program.cpp).
#pragma once
#include "receiver/rx_program.h"

extern const rx_program recv_b_program;
