"""Counts the instructions that the peak kernel runs per window inside the real filter routine,
scipy.ndimage.generic_filter, with callgrind restricted to the kernel
(--toggle-collect=_kernel_function, which takes in whatever the kernel calls), over the cells of
filter_bench.py's sweep: every window size, its tolerances, the four thresholds and the four data
sets. The count does not depend on the machine's timing, only on the kernel's machine code and
the data.

Usage: python3 bench/kernel_instructions.py [--kernel lib.so[:symbol]] [--sizes 1-101]
                                            [--samples N] [--jobs J]

One valgrind runs each data set under each threshold, J at a time, over every size and tolerance
of the sweep, on the first N samples of the data set. Between cells it calls bench/cell_marker.cpp,
which has callgrind write its counts, so each cell is counted apart: its instructions divided by
its windows, one per sample. Prints the worst cells and the worst per size. Needs valgrind.
"""
import argparse
import concurrent.futures
import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "plain")
PYTHON = sys.executable  # the one that runs this script (Debian's python3, with numpy and scipy)
MARKER = "bench_cell_boundary"


def child(library, symbol, marker, data_name, label, sizes, samples):
    """Runs inside valgrind: the cells of one data set and threshold, a marker call before each."""
    import ctypes
    import numpy as np
    import scipy.ndimage
    sys.path.insert(0, HERE)
    import filter_bench
    from kernel_interface import ParameterBlock  # from support/, which filter_bench puts on the path

    boundary = getattr(ctypes.CDLL(marker), MARKER)
    params = ParameterBlock(0.0, 0.0)
    kernel = filter_bench.low_level(library, symbol, params)
    data = filter_bench.make_data_sets(samples)[data_name]
    output = np.empty(samples)
    for name, size, cell_label, fpeak in filter_bench.sweep_cells(sizes, (data_name,)):
        if cell_label != label:
            continue
        params.threshold, params.fpeak = filter_bench.sweep_threshold(label, data), fpeak
        boundary()
        scipy.ndimage.generic_filter(data, kernel, size=size, output=output)
        assert np.isin(output, (0.0, 1.0)).all()
    boundary()


def count(library, symbol, marker, data_name, label, sizes, samples):
    """Instructions per window of each cell of one data set and threshold, in the sweep's order."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        command = ["valgrind", "--tool=callgrind", "--toggle-collect=" + symbol,
                   "--callgrind-out-file=" + out, PYTHON, os.path.abspath(__file__), "--child",
                   library, symbol, marker, data_name, label, sizes, str(samples)]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dumps = {}
        for path in glob.glob(out + ".*"):
            with open(path) as f:
                text = f.read()
            part = int(re.search(r"^part:\s*(\d+)", text, re.M).group(1))
            totals = re.search(r"^totals:\s*(\d+)", text, re.M)
            dumps[part] = int(totals.group(1)) if totals else 0
        # Dump 1 comes before the first cell and dump k + 1 closes cell k; the run's end writes
        # the file without a number, which is left out.
        parts = sorted(dumps)
        return [dumps[p] / samples for p in parts[1:]]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        library, symbol, marker, data_name, label, sizes, samples = sys.argv[2:9]
        sys.path.insert(0, HERE)
        import filter_bench
        child(library, symbol, marker, data_name, label, filter_bench.parse_sizes(sizes), int(samples))
        return

    sys.path.insert(0, HERE)
    import filter_bench

    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kernel", default=os.path.join(BUILD, "array", "peaks", "libpeak_kernel.so"),
                        help="a library, optionally with :symbol (default _kernel_function)")
    parser.add_argument("--marker", default=os.path.join(BUILD, "bench", "libcell_marker.so"))
    parser.add_argument("--sizes", default="1-101")
    parser.add_argument("--samples", type=int, default=2 * 10 ** 4)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--worst", type=int, default=10)
    args = parser.parse_args()

    library, symbol = filter_bench.library_and_symbol(args.kernel, "_kernel_function")
    data_names = ("normal", "smooth", "ties", "runs")
    sizes = filter_bench.parse_sizes(args.sizes)
    jobs = [(name, label) for name in data_names for label in filter_bench.SWEEP_THRESHOLDS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {job: pool.submit(count, library, symbol, os.path.abspath(args.marker), job[0], job[1],
                                    args.sizes, args.samples) for job in jobs}
        counts = {}
        for (name, label), future in futures.items():
            cells = [c for c in filter_bench.sweep_cells(sizes, (name,)) if c[2] == label]
            per_cell = future.result()
            if len(per_cell) != len(cells):
                raise SystemExit("%s, %s: %d counts for %d cells" % (name, label, len(per_cell), len(cells)))
            counts.update(zip(cells, per_cell))
    print("instructions per window inside generic_filter (callgrind, %d samples a cell, mode reflect)"
          % args.samples)
    print("kernel: %s (%s)" % (library, symbol))
    print("%d cells; worst %d:" % (len(counts), args.worst))
    print("%-7s %5s %9s %11s %8s" % ("data", "size", "threshold", "fpeak", "per win"))
    for cell in sorted(counts, key=lambda c: -counts[c])[:args.worst]:
        name, size, label, fpeak = cell
        print("%-7s %5d %9s %11g %8.2f" % (name, size, label, fpeak, counts[cell]))
    print("most per window, by size:")
    for size in sizes:
        at = [c for c in counts if c[1] == size]
        worst = max(at, key=lambda c: counts[c])
        print("size %3d: %6.2f (%s, threshold %s, fpeak %g)" % (size, counts[worst], worst[0], worst[2], worst[3]))
    for lo, hi in ((1, 11), (12, 101)):
        band = [counts[c] for c in counts if lo <= c[1] <= hi]
        if band:
            print("sizes %d to %d: at most %.2f per window" % (lo, hi, max(band)))


if __name__ == "__main__":
    main()
