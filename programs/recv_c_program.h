// The program record of recv_c (recv_c_program.cpp).
#pragma once
#include "receiver/rx_program.h"

extern const rx_program recv_c_program;
