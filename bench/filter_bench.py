"""Times scipy.ndimage.generic_filter with the peak kernel against the same call with reference
kernels, in two ways.

The sweep (--sweep): the kernel against the floor kernel (bench/floor_kernel.cpp, which reads every
sample of the window once) and the trivial kernel (bench/trivial_kernel.cpp, which copies the middle
sample), over every window size of --sizes, the tolerances of sweep_tolerances, four thresholds and
four data sets. --processes processes, one at a time on each core of --cores, each time every cell
--rounds times with each kernel, the kernels taking turns at going first; a process's figure for a
kernel is its best time, and a cell's ratio is the median over the processes of each process's
ratio. Prints the worst cells and the worst per size. --kernel lib.so:symbol puts another kernel
(the floor kernel, to check the sweep itself) in the kernel's place.

Usage: python3 bench/filter_bench.py --sweep [--sizes 1-101] [--processes 8] [--cores 11,12,13,14]
                                             [--kernel lib.so[:symbol]] [--samples 100000]

The comparison (without --sweep): the kernel against the trivial kernel, a Python function with the
same rule, and, for reference, scipy.signal.find_peaks and scipy.signal.argrelmax on the same data,
at sizes 5, 11 and 101 under two parameter sets.

Usage: python3 bench/filter_bench.py [--kernel libpeak_kernel.so ...] [--trivial libtrivial_kernel.so]
                                     [--kernel-only]
Each time is the best of --repeats runs (the Python callback: of two). Every ratio is to the trivial
kernel at the same size, data and parameters. --kernel may be given more than once (say, the kernel
before and after a change): all of them take turns in the same run. --kernel-only leaves out the
Python callback, find_peaks and argrelmax. The last line gives each kernel's worst ratio.

Every kernel call writes into one preallocated output array.
"""
import argparse
import os
import sys
import time

import numpy as np
import scipy
import scipy.ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kernel_interface import ParameterBlock, library_kernel, low_level_callable  # noqa: E402
from peak_rule import verdict  # noqa: E402

BUILD = os.path.join(HERE, "..", "build", "plain")
# (threshold, fpeak): the module's typical call, and one where every sample passes the threshold
# (so each window reaches the slope tests) with a wider plateau allowed.
PARAMETER_SETS = [(0.5, 1.0), (-np.inf, 3.0)]
SIZES = (5, 11, 101)


def low_level(path, symbol, block):
    """The kernel `symbol` of the library at `path`, reading `block`, for generic_filter."""
    return low_level_callable(library_kernel(path, symbol), block)


def python_peak(threshold, fpeak):
    """The same rule in Python, as a generic_filter callback."""
    return lambda window: verdict(window.tolist(), threshold, fpeak)


def equal_runs(rng, n):
    """Runs of equal samples, each of 1 to 5 samples, each run a new normal value: a plateau
    around nearly every sample."""
    lengths = rng.integers(1, 6, size=n)
    values = rng.normal(size=n)
    return np.repeat(values, lengths)[:n]


def make_data_sets(n):
    """The data sets, each n samples: the same for every run (and for kernel_instructions.py)."""
    rng = np.random.default_rng(20261218)
    return {
        "normal": rng.normal(size=n),
        "smooth": np.sin(np.arange(n) * (2 * np.pi / 5000)),
        "ties": rng.integers(0, 4, size=n).astype(np.float64),
        "runs": equal_runs(np.random.default_rng(1812), n),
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


# The sweep: every window size, every class of tolerance, four thresholds, every data set.
SWEEP_SIZES = range(1, 102)
# A threshold that every sample passes (-inf, and NaN, which passes everything by the rule), the
# module's typical one, and one above most samples, which fails most windows at once.
SWEEP_THRESHOLDS = ("0.5", "-inf", "nan", "high")
UNBOUNDED = 2 ** 31 - 1


def sweep_tolerances(n):
    """The tolerances tried at window size n: a negative one (which admits no window), every one
    from 0 to n + 1 for small windows, and for longer ones 0 to 5 (the widths that the kernel's
    seven-sample test tells apart), n // 2, and n - 2 to n + 1 (at n - 1 and above every tolerance
    acts as unbounded); and the largest, 2**31 - 1."""
    if n <= 12:
        chosen = set(range(0, n + 2))
    else:
        chosen = set(range(0, 6)) | {n // 2, n - 2, n - 1, n, n + 1}
    return [-1] + sorted(chosen) + [UNBOUNDED]


def sweep_threshold(label, data):
    if label == "high":
        return float(np.quantile(data, 0.9))
    return float(label)


def sweep_cells(sizes=SWEEP_SIZES, data_names=("normal", "smooth", "ties", "runs")):
    """(data, size, threshold label, fpeak) for every cell of the sweep."""
    return [(name, size, label, float(fpeak))
            for size in sizes
            for fpeak in sweep_tolerances(size)
            for label in SWEEP_THRESHOLDS
            for name in data_names]


def parse_sizes(text):
    """"1-12,21,101" -> [1, ..., 12, 21, 101]"""
    sizes = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        sizes += list(range(int(lo), int(hi or lo) + 1))
    return sizes


def library_and_symbol(text, default_symbol):
    path, _, symbol = text.partition(":")
    return os.path.abspath(path), symbol or default_symbol


def sweep_child(args):
    """One process of the sweep: every cell --rounds times with each kernel, the kernels in an
    order that turns with the cell, the round and the process; each kernel's best time of the
    cell goes into a JSON file."""
    import json
    params = ParameterBlock(0.0, 0.0)
    kernels = [low_level(*library_and_symbol(named, symbol), params)
               for named, symbol in ((args.kernel[0], "_kernel_function"),
                                    (args.floor, "_floor_kernel_function"),
                                    (args.trivial, "_trivial_kernel_function"))]
    data_sets = make_data_sets(args.samples)
    output = np.empty(args.samples)
    cells = sweep_cells(parse_sizes(args.sizes))
    warm = data_sets["normal"]
    for kernel in kernels:  # page faults and first-call costs before anything is timed
        for _ in range(3):
            scipy.ndimage.generic_filter(warm, kernel, size=11, output=output)
    times = []
    for index, (name, size, label, fpeak) in enumerate(cells):
        data = data_sets[name]
        params.threshold, params.fpeak = sweep_threshold(label, data), fpeak
        row = [float("inf")] * len(kernels)
        for round_ in range(args.rounds):
            first = (index + round_ + args.process) % len(kernels)
            for k in list(range(first, len(kernels))) + list(range(first)):
                start = time.perf_counter()
                scipy.ndimage.generic_filter(data, kernels[k], size=size, output=output)
                row[k] = min(row[k], time.perf_counter() - start)
        times.append(row)
    with open(args.sweep_out, "w") as out:
        json.dump({"cells": cells, "times": times}, out)


def sweep(args):
    """Runs --processes children, one per core of --cores at a time, and prints each cell's
    median ratios over them: the worst cells, and the worst per band of sizes."""
    import json
    import subprocess
    import tempfile
    cores = args.cores.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        outputs = [os.path.join(tmp, "p%d.json" % p) for p in range(args.processes)]
        pending = list(range(args.processes))
        running = {}
        while pending or running:
            free = [c for c in cores if c not in running.values()]
            while pending and free:
                p, core = pending.pop(0), free.pop(0)
                command = ["taskset", "-c", core, sys.executable, os.path.abspath(__file__), "--sweep-child",
                           "--process", str(p), "--sweep-out", outputs[p], "--sizes", args.sizes,
                           "--samples", str(args.samples), "--rounds", str(args.rounds), "--kernel", args.kernel[0],
                           "--floor", args.floor, "--trivial", args.trivial]
                running[subprocess.Popen(command)] = core
            for child in list(running):
                if child.poll() is not None:
                    if child.returncode != 0:
                        raise SystemExit("a sweep process failed")
                    del running[child]
            time.sleep(0.2)
        results = []
        for path in outputs:
            with open(path) as f:
                results.append(json.load(f))
    cells = [tuple(c) for c in results[0]["cells"]]
    times = np.array([r["times"] for r in results])  # process, cell, kernel
    over_floor = np.median(times[:, :, 0] / times[:, :, 1], axis=0)
    over_trivial = np.median(times[:, :, 0] / times[:, :, 2], axis=0)
    floor_over_trivial = np.median(times[:, :, 1] / times[:, :, 2], axis=0)
    print("kernel: %s" % args.kernel[0])
    print("%d cells, %d processes on cores %s, %d samples, mode reflect, best of %d in each process; "
          "median of each ratio over the processes" % (len(cells), args.processes, args.cores, args.samples,
                                                        args.rounds))

    def show(title, order):
        print(title)
        print("%-7s %5s %9s %11s %13s %15s %14s" % ("data", "size", "threshold", "fpeak", "kernel/floor",
                                                     "kernel/trivial", "floor/trivial"))
        for i in order:
            name, size, label, fpeak = cells[i]
            print("%-7s %5d %9s %11g %13.3f %15.3f %14.3f" % (name, size, label, fpeak, over_floor[i],
                                                               over_trivial[i], floor_over_trivial[i]))

    show("worst %d cells, kernel / floor:" % args.worst, np.argsort(-over_floor)[:args.worst])
    show("worst %d cells, kernel / trivial:" % min(args.worst, 5), np.argsort(-over_trivial)[:min(args.worst, 5)])
    print("by size: worst and median kernel / floor, worst kernel / trivial")
    sizes = np.array([c[1] for c in cells])
    for size in sorted(set(sizes)):
        at = sizes == size
        print("size %3d: %.3f %.3f %.3f" % (size, over_floor[at].max(), np.median(over_floor[at]),
                                             over_trivial[at].max()))
    spread = np.sum((over_floor < 0.95) | (over_floor > 1.05))
    print("cells outside 0.95-1.05: %d of %d; kernel / floor from %.3f to %.3f"
          % (spread, len(cells), over_floor.min(), over_floor.max()))
    above = over_floor > 1.05
    print("cells above 1.05: %d; by size: %s" % (np.sum(above), ", ".join(
        "%d: %d of %d" % (size, np.sum(above & (sizes == size)), np.sum(sizes == size))
        for size in sorted(set(sizes[above])))))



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
    parser.add_argument("--sweep", action="store_true",
                        help="time the kernel against the floor kernel over the whole sweep")
    parser.add_argument("--floor", default=os.path.join(BUILD, "bench", "libfloor_kernel.so"))
    parser.add_argument("--sizes", default="1-101", help="the sweep's window sizes, say 1-12,21,101")
    parser.add_argument("--processes", type=int, default=8, help="the sweep's processes")
    parser.add_argument("--cores", default="11,12,13,14", help="the cores the sweep's processes run on")
    parser.add_argument("--rounds", type=int, default=2, help="times each kernel runs a cell in a process")
    parser.add_argument("--worst", type=int, default=20, help="how many of the worst cells to print")
    parser.add_argument("--sweep-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--process", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--sweep-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sweep or args.sweep_child:
        args.kernel = args.kernel or [os.path.join(BUILD, "array", "peaks", "libpeak_kernel.so")]
        args.samples = args.samples if args.samples != 10 ** 6 else 10 ** 5
        return sweep_child(args) if args.sweep_child else sweep(args)
    # Imported here, not at the top: kernel_instructions.py imports this file under valgrind,
    # where scipy.signal's import of scipy.stats fails.
    import scipy.signal
    kernels = args.kernel or [os.path.join(BUILD, "array", "peaks", "libpeak_kernel.so")]

    params = ParameterBlock(0.0, 0.0)  # filled in for each parameter set; read through the pointer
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
    output = np.empty(n)  # one result array for every kernel call: a fresh one costs time of its own
    best_of(3, [lambda c=c: scipy.ndimage.generic_filter(warm, c, size=11, output=output)
                for c in [trivial] + callables])
    worst = [(0.0, None)] * len(kernels)
    for threshold, fpeak in PARAMETER_SETS:
        params.threshold, params.fpeak = threshold, fpeak
        for name, data in data_sets.items():
            head = data[:args.python_samples]
            for size in SIZES:
                calls = [lambda: scipy.ndimage.generic_filter(data, trivial, size=size, output=output)]
                calls += [lambda c=c: scipy.ndimage.generic_filter(data, c, size=size, output=output)
                          for c in callables]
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
