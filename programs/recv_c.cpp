// recv_c: the receiver for device family C.
#include "programs/recv_c_program.h"
#include "receiver/rx.h"
#include "runtime/library_leaks.h"  // the spectrum window's libraries under the leak checker

namespace {
int32_t run() { return rx_main(&recv_c_program); }
}  // namespace

int main(int argc, char** argv) { return con_run_program(argc, argv, run); }
