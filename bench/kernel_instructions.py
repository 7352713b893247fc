"""Counts the instructions that the peak kernel runs per window inside the real filter routine,
scipy.ndimage.generic_filter, with callgrind restricted to the kernel
(--toggle-collect=_kernel_function, which takes in whatever the kernel calls). The count does not
depend on the machine's timing, only on the kernel's machine code and the data.

Usage: python3 bench/kernel_instructions.py [--kernel libpeak_kernel.so] [--samples N] [--jobs J]

Each data set of bench/filter_bench.py (the same samples: its first N) at sizes 5, 11 and 101,
under each of its parameter sets, runs in a valgrind of its own, J at a time. The trivial kernel
(bench/trivial_kernel.cpp) is counted the same way for comparison. Needs valgrind.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "plain")
PYTHON = sys.executable  # the one that runs this script (Debian's python3, with numpy and scipy)


def child(library, symbol, data_name, size, threshold, fpeak, samples):
    """Runs inside valgrind: one generic_filter call with the kernel, nothing else in the kernel."""
    import ctypes
    import numpy as np
    import scipy.ndimage
    sys.path.insert(0, HERE)
    import filter_bench

    params = filter_bench.KernelParams(threshold, fpeak)
    kernel = filter_bench.low_level(library, symbol, params)
    data = filter_bench.make_data_sets(samples)[data_name]
    out = scipy.ndimage.generic_filter(data, kernel, size=size)
    assert out.shape == data.shape and np.isfinite(out).all()
    del ctypes


def count(library, symbol, data_name, size, threshold, fpeak, samples):
    """Instructions per window of `symbol` (and what it calls) over one filter call."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        command = ["valgrind", "--tool=callgrind", "--toggle-collect=" + symbol,
                   "--callgrind-out-file=" + out, PYTHON, os.path.abspath(__file__), "--child",
                   library, symbol, data_name, str(size), repr(threshold), repr(fpeak), str(samples)]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            totals = re.search(r"^totals:\s*(\d+)", f.read(), re.M)
        return int(totals.group(1)) / samples


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        library, symbol, data_name, size, threshold, fpeak, samples = sys.argv[2:9]
        child(library, symbol, data_name, int(size), float(threshold), float(fpeak), int(samples))
        return

    sys.path.insert(0, HERE)
    import filter_bench

    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kernel", default=os.path.join(BUILD, "array", "peaks", "libpeak_kernel.so"))
    parser.add_argument("--trivial", default=os.path.join(BUILD, "bench", "libtrivial_kernel.so"))
    parser.add_argument("--samples", type=int, default=2 * 10 ** 5)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    cases = [(name, size, threshold, fpeak)
             for threshold, fpeak in filter_bench.PARAMETER_SETS
             for name in ("normal", "smooth", "ties")
             for size in filter_bench.SIZES]
    libraries = [(os.path.abspath(args.kernel), "_kernel_function"),
                 (os.path.abspath(args.trivial), "_trivial_kernel_function")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {(lib, case): pool.submit(count, lib[0], lib[1], *case, args.samples)
                   for lib in libraries for case in cases}
        print("instructions per window inside generic_filter (callgrind, %d samples, mode reflect)"
              % args.samples)
        print("kernel: %s" % args.kernel)
        print("%-7s %5s %9s %5s %8s %8s" % ("data", "size", "threshold", "fpeak", "kernel", "trivial"))
        worst = {}
        for case in cases:
            kernel = futures[(libraries[0], case)].result()
            trivial = futures[(libraries[1], case)].result()
            name, size, threshold, fpeak = case
            print("%-7s %5d %9g %5g %8.1f %8.1f" % (name, size, threshold, fpeak, kernel, trivial))
            worst[size] = max(worst.get(size, 0.0), kernel)
    print("most per window: " + ", ".join("size %d: %.1f" % (size, worst[size]) for size in sorted(worst)))


if __name__ == "__main__":
    main()
