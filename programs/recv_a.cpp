// recv_a: the receiver for device family A.
#include "receiver/rx.h"

int main(int argc, char** argv) { return con_run_program(argc, argv, rx_main); }
