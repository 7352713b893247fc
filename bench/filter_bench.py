"""Times scipy.ndimage.generic_filter with the peak kernel against the same call with a kernel that
only copies the middle sample, a Python function with the same rule, and, for reference,
scipy.signal.find_peaks and scipy.signal.argrelmax on the same data.

Usage: python3 bench/filter_bench.py [--kernel libpeak_kernel.so] [--trivial libtrivial_kernel.so]
Each time is the best of --repeats runs (the Python callback: of two). Every ratio is to the trivial kernel at the same size.
"""
import argparse
import ctypes
import os
import time

import sys

import numpy as np
import scipy
import scipy.ndimage
import scipy.signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "filter"))
from filter_tests import reference_verdict  # noqa: E402  (the tests' plain statement of the rule)

BUILD = os.path.join(HERE, "..", "build", "plain")
THRESHOLD = -np.inf  # every sample passes, so each window reaches the slope scans
FPEAK = 3.0


class KernelParams(ctypes.Structure):
    _fields_ = [("threshold", ctypes.c_double), ("fpeak", ctypes.c_double)]


def low_level(path, symbol, params):
    function = getattr(ctypes.CDLL(path), symbol)
    function.restype = ctypes.c_int
    function.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
                         ctypes.POINTER(ctypes.c_double), ctypes.c_void_p]
    return scipy.LowLevelCallable(function, user_data=ctypes.cast(ctypes.pointer(params), ctypes.c_void_p),
                                  signature="int (double *, intptr_t, double *, void *)")


def python_peak(window):
    """The same rule in Python, as a generic_filter callback."""
    return reference_verdict(window.tolist(), THRESHOLD, FPEAK)


def best_of(repeats, calls):
    """The best time of each call over the repeats. The calls take turns within each repeat, so
    a slow spell of the machine falls on all of them rather than on one."""
    best = [float("inf")] * len(calls)
    for _ in range(repeats):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            call()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kernel", default=os.path.join(BUILD, "array", "peaks", "libpeak_kernel.so"))
    parser.add_argument("--trivial", default=os.path.join(BUILD, "bench", "libtrivial_kernel.so"))
    parser.add_argument("--samples", type=int, default=10 ** 6)
    parser.add_argument("--python-samples", type=int, default=10 ** 4)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    params = KernelParams(THRESHOLD, FPEAK)
    kernel = low_level(args.kernel, "_kernel_function", params)
    trivial = low_level(args.trivial, "_trivial_kernel_function", params)

    rng = np.random.default_rng(20261218)
    n = args.samples
    data_sets = {
        "normal": rng.normal(size=n),
        "smooth": np.sin(np.arange(n) * (2 * np.pi / 5000)),
        "ties": rng.integers(0, 4, size=n).astype(np.float64),
    }
    scale = n / args.python_samples
    print("numpy %s, scipy %s; %d samples, mode reflect, threshold %r, fpeak %r, best of %d"
          % (np.__version__, scipy.__version__, n, THRESHOLD, FPEAK, args.repeats))
    print("python: the rule as a Python callback, timed on the first %d samples and scaled by %g"
          % (args.python_samples, scale))
    print("find_peaks: default arguments (no window size); argrelmax: order = size // 2")
    print("%-7s %5s %11s %11s %8s %11s %8s %11s %8s %11s %8s" % (
        "data", "size", "trivial s", "kernel s", "ratio", "python s", "ratio",
        "find_peaks", "ratio", "argrelmax", "ratio"))
    for name, data in data_sets.items():
        head = data[:args.python_samples]
        for size in (5, 11, 101):
            t_trivial, t_kernel, t_find, t_argrel = best_of(args.repeats, [
                lambda: scipy.ndimage.generic_filter(data, trivial, size=size),
                lambda: scipy.ndimage.generic_filter(data, kernel, size=size),
                lambda: scipy.signal.find_peaks(data),
                lambda: scipy.signal.argrelmax(data, order=size // 2)])
            t_python, = best_of(min(args.repeats, 2), [
                lambda: scipy.ndimage.generic_filter(head, python_peak, size=size)])
            t_python *= scale
            print("%-7s %5d %11.4f %11.4f %8.2f %11.3f %8.1f %11.4f %8.3f %11.4f %8.3f" % (
                name, size, t_trivial, t_kernel, t_kernel / t_trivial, t_python, t_python / t_trivial,
                t_find, t_find / t_trivial, t_argrel, t_argrel / t_trivial))


if __name__ == "__main__":
    main()
