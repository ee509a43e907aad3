// recv_a: the receiver for device family A.
#include "programs/recv_a_program.h"
#include "receiver/rx.h"
#include "runtime/library_leaks.h"  // the spectrum window's libraries under the leak checker

namespace {
int32_t run() { return rx_main(&recv_a_program); }
}  // namespace

int main(int argc, char** argv) { return con_run_program(argc, argv, run); }
