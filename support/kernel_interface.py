"""The kernel's calling convention as ctypes and scipy take it, for the tests and benchmarks that
load a kernel from a shared library, hand it a parameter block of their own or call what a capsule
points to. Its C++ statement is array/peaks/peak_kernel.h (_kernel_function and kernel_params);
the package's KERNEL_SIGNATURE is the one users import.

Written in what Python 2.7 and 3 both read; it needs ctypes, and scipy for low_level_callable.
"""
import ctypes

# The kernel's signature as scipy.LowLevelCallable is told it.
SIGNATURE = "int (double *, intptr_t, double *, void *)"

# int (double *window, intptr_t length, double *result, void *user_data), as a ctypes type.
KERNEL_TYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
                               ctypes.POINTER(ctypes.c_double), ctypes.c_void_p)


class ParameterBlock(ctypes.Structure):
    """kernel_params: the threshold, then fpeak, two doubles in native byte order."""
    _fields_ = [("threshold", ctypes.c_double), ("fpeak", ctypes.c_double)]


def library_kernel(path, symbol="_kernel_function"):
    """The function `symbol` of the shared library at `path`, typed as a kernel."""
    return KERNEL_TYPE((symbol, ctypes.CDLL(path)))


def low_level_callable(function, block):
    """A scipy.LowLevelCallable of a kernel function with a ParameterBlock as its user data. The
    kernel reads the block through its address on every call: the block must outlive the
    callable, and whatever is written into it holds from the next call on."""
    import scipy
    return scipy.LowLevelCallable(function, user_data=ctypes.cast(ctypes.pointer(block), ctypes.c_void_p),
                                  signature=SIGNATURE)
