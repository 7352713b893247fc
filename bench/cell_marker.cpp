// A function that kernel_instructions.py calls between the cells of its sweep: under callgrind
// it writes the counts gathered since the last call (a client request, which does nothing outside
// valgrind), so one valgrind run yields one count per cell.
#include <valgrind/callgrind.h>

extern "C" void bench_cell_boundary() { CALLGRIND_DUMP_STATS; }
