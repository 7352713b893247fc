"""Times scipy.ndimage.generic_filter with the peak kernel against the same call with a kernel that
only copies the middle sample, a Python function with the same rule, and, for reference,
scipy.signal.find_peaks and scipy.signal.argrelmax on the same data.

Usage: python3 bench/filter_bench.py [--kernel libpeak_kernel.so ...] [--trivial libtrivial_kernel.so]
                                     [--kernel-only]
Each time is the best of --repeats runs (the Python callback: of two). Every ratio is to the trivial
kernel at the same size, data and parameters. --kernel may be given more than once (say, the kernel
before and after a change): all of them take turns in the same run. --kernel-only leaves out the
Python callback, find_peaks and argrelmax. The last line gives each kernel's worst ratio.
"""
import argparse
import ctypes
import os
import time

import sys

import numpy as np
import scipy
import scipy.ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "filter"))
from filter_tests import reference_verdict  # noqa: E402  (the tests' plain statement of the rule)

BUILD = os.path.join(HERE, "..", "build", "plain")
# (threshold, fpeak): the module's typical call, and one where every sample passes the threshold
# (so each window reaches the slope tests) with a wider plateau allowed.
PARAMETER_SETS = [(0.5, 1.0), (-np.inf, 3.0)]
SIZES = (5, 11, 101)


class KernelParams(ctypes.Structure):
    _fields_ = [("threshold", ctypes.c_double), ("fpeak", ctypes.c_double)]


def low_level(path, symbol, params):
    function = getattr(ctypes.CDLL(path), symbol)
    function.restype = ctypes.c_int
    function.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
                         ctypes.POINTER(ctypes.c_double), ctypes.c_void_p]
    return scipy.LowLevelCallable(function, user_data=ctypes.cast(ctypes.pointer(params), ctypes.c_void_p),
                                  signature="int (double *, intptr_t, double *, void *)")


def python_peak(threshold, fpeak):
    """The same rule in Python, as a generic_filter callback."""
    return lambda window: reference_verdict(window.tolist(), threshold, fpeak)


def make_data_sets(n):
    """The data sets, each n samples: the same for every run (and for kernel_instructions.py)."""
    rng = np.random.default_rng(20261218)
    return {
        "normal": rng.normal(size=n),
        "smooth": np.sin(np.arange(n) * (2 * np.pi / 5000)),
        "ties": rng.integers(0, 4, size=n).astype(np.float64),
    }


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
    parser.add_argument("--kernel", action="append",
                        help="a libpeak_kernel.so (default: build/plain's); may be repeated")
    parser.add_argument("--trivial", default=os.path.join(BUILD, "bench", "libtrivial_kernel.so"))
    parser.add_argument("--samples", type=int, default=10 ** 6)
    parser.add_argument("--python-samples", type=int, default=10 ** 4)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--kernel-only", action="store_true",
                        help="time only the kernels and the trivial kernel")
    args = parser.parse_args()
    # Imported here, not at the top: kernel_instructions.py imports this file under valgrind,
    # where scipy.signal's import of scipy.stats fails.
    import scipy.signal
    kernels = args.kernel or [os.path.join(BUILD, "array", "peaks", "libpeak_kernel.so")]

    params = KernelParams(0.0, 0.0)  # filled in for each parameter set; read through the pointer
    trivial = low_level(args.trivial, "_trivial_kernel_function", params)
    callables = [low_level(path, "_kernel_function", params) for path in kernels]
    labels = ["kernel"] if len(kernels) == 1 else ["k%d" % i for i in range(len(kernels))]

    n = args.samples
    data_sets = make_data_sets(n)
    scale = n / args.python_samples
    print("numpy %s, scipy %s; %d samples, mode reflect, best of %d"
          % (np.__version__, scipy.__version__, n, args.repeats))
    if len(kernels) > 1:
        for label, path in zip(labels, kernels):
            print("%s: %s" % (label, path))
    if not args.kernel_only:
        print("python: the rule as a Python callback, timed on the first %d samples and scaled by %g"
              % (args.python_samples, scale))
        print("find_peaks: default arguments (no window size); argrelmax: order = size // 2")
    header = "%-7s %5s %9s %5s %11s" % ("data", "size", "threshold", "fpeak", "trivial s")
    for label in labels:
        header += " %11s %8s" % (label + " s", "ratio")
    if not args.kernel_only:
        header += " %11s %8s %11s %8s %11s %8s" % ("python s", "ratio", "find_peaks", "ratio",
                                                 "argrelmax", "ratio")
    print(header)
    # A first round that is not timed: the first large arrays cost page faults that later ones
    # (reused by the allocator) do not, which would fall on whichever case came first.
    warm = data_sets["normal"]
    best_of(3, [lambda c=c: scipy.ndimage.generic_filter(warm, c, size=11) for c in [trivial] + callables])
    worst = [(0.0, None)] * len(kernels)
    for threshold, fpeak in PARAMETER_SETS:
        params.threshold, params.fpeak = threshold, fpeak
        for name, data in data_sets.items():
            head = data[:args.python_samples]
            for size in SIZES:
                calls = [lambda: scipy.ndimage.generic_filter(data, trivial, size=size)]
                calls += [lambda c=c: scipy.ndimage.generic_filter(data, c, size=size) for c in callables]
                times = best_of(args.repeats, calls)
                if not args.kernel_only:
                    # Timed apart from the kernels: between them, their large temporary arrays
                    # made the next call of the trivial kernel slower (ratios below 1).
                    times += best_of(args.repeats, [lambda: scipy.signal.find_peaks(data),
                                                    lambda: scipy.signal.argrelmax(data, order=size // 2)])
                t_trivial = times[0]
                line = "%-7s %5d %9g %5g %11.4f" % (name, size, threshold, fpeak, t_trivial)
                for i in range(len(kernels)):
                    ratio = times[1 + i] / t_trivial
                    line += " %11.4f %8.2f" % (times[1 + i], ratio)
                    if ratio > worst[i][0]:
                        worst[i] = (ratio, "%s, size %d, threshold %g, fpeak %g" % (name, size, threshold, fpeak))
                if not args.kernel_only:
                    t_find, t_argrel = times[1 + len(kernels):]
                    t_python, = best_of(min(args.repeats, 2), [
                        lambda: scipy.ndimage.generic_filter(head, python_peak(threshold, fpeak), size=size)])
                    t_python *= scale
                    line += " %11.3f %8.1f %11.4f %8.3f %11.4f %8.3f" % (
                        t_python, t_python / t_trivial, t_find, t_find / t_trivial,
                        t_argrel, t_argrel / t_trivial)
                print(line, flush=True)
    for label, (ratio, where) in zip(labels, worst):
        print("worst ratio, %s: %.2f (%s)" % (label, ratio, where))


if __name__ == "__main__":
    main()
