// recv_b: the receiver for device family B.
#include "programs/recv_b_program.h"
#include "receiver/rx.h"
#include "runtime/library_leaks.h"  // the spectrum window's libraries under the leak checker

namespace {
int32_t run() { return rx_main(&recv_b_program); }
}  // namespace

int main(int argc, char** argv) { return con_run_program(argc, argv, run); }
