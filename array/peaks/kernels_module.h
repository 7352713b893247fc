// The module _kernels: start-up, the entry point through which the host imports the module, and
// the flag an embedding program may set first.
#ifndef TALVOR_ARRAY_PEAKS_KERNELS_MODULE_H
#define TALVOR_ARRAY_PEAKS_KERNELS_MODULE_H

#include <cstdint>

#include "argument_binding.h"

extern "C" {
// Set to non-zero before the import, it makes the module call itself __main__.
extern int32_t kernels_module_is_main;
MODULE_ENTRY_POINT(_kernels);
}

#endif
