// The names by which the host knows the kernel's module and its one function: said once, for the
// module itself and for the whole-array module, which recognises the kernel's capsules by them.
#ifndef TALVOR_ARRAY_PEAKS_MODULE_NAMES_H
#define TALVOR_ARRAY_PEAKS_MODULE_NAMES_H

#define QUALIFIED_MODULE_NAME "talvor.array.peaks._kernels"
#define FUNCTION_NAME "kernel_peak_function"

#endif
