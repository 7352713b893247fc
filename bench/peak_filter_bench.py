"""Times talvor.array.peaks.peak_filter against what a user would otherwise run, in one process,
the contenders taking turns: a plain copy of the array (numpy.copyto, the floor of any pass over
it), scipy.ndimage.generic_filter with the module's kernel by hand (peak_callable), and
scipy.signal.find_peaks(x, height=threshold).

Four parts, each printed as a table of ratios (the first two with a summary line):
  1-D  signals of --samples samples: every size of --sizes, four kinds of data (noise, a smooth
       signal, ties, runs of equal samples) and three (threshold, fpeak) sets: (0.5, 1), (NaN, 1)
       (every middle sample passes the threshold) and (-inf, 2**31 - 1) (every plateau admitted);
  2-D  a 2000 x 1000 image of each kind, windows 3 x 3, 5 x 5, a ring of radius 2, and lines of 5
       and 31 down the columns;
  workers  --big-samples samples of noise, size 5, on 1, 2, 4 and 8 workers, beside 8 threads
       copying the same array (numpy.copyto releases the interpreter lock);
  dtypes  --samples samples of noise, size 5, into outputs of float64, float32, float16, int64,
       uint8 and bool, from float32, int32 and int16 inputs, and from float32 and int16 inputs into
       their own dtype (not in the default parts).
Each figure is a contender's best of --rounds runs; the order of the contenders rotates from
round to round. Ratios: peak_filter / copy ("x copy"), generic_filter by hand / peak_filter
("gf / pf") and find_peaks / peak_filter ("fp / pf", above 1 when peak_filter is faster).

Usage: python3 bench/peak_filter_bench.py [--sizes 1-101] [--samples 2000000] [--rounds 5]
                                          [--parts 1d,2d,workers,dtypes] [--big-samples 40000000]
Run with the package tree on PYTHONPATH (build/py3/python after `cmake --workflow --preset py3`).
"""
import argparse
import statistics
import threading
import time

import numpy as np
import scipy.ndimage
import scipy.signal

from machine import processor
from talvor.array.peaks import peak_callable, peak_filter

PARAMETER_SETS = [(0.5, 1), (float("nan"), 1), (-float("inf"), 2 ** 31 - 1)]


def signals(count, rng):
    """The four kinds of data, count samples each."""
    runs = np.repeat(rng.normal(size=count), rng.integers(1, 6, size=count))[:count]
    return {
        "noise": rng.normal(size=count),
        "smooth": np.sin(np.arange(count) * (2 * np.pi / 5000.0)),
        "ties": rng.integers(0, 4, size=count).astype(np.float64),
        "runs": runs,
    }


def sizes_of(text):
    sizes = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        sizes.extend(range(int(low), int(high or low) + 1))
    return sizes


def race(contenders, rounds):
    """Each contender's best time over the rounds, the order rotating from round to round."""
    best = dict((name, float("inf")) for name, _ in contenders)
    for round_ in range(rounds):
        for name, call in contenders[round_ % len(contenders):] + contenders[:round_ % len(contenders)]:
            start = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def one_dimension(args, rng):
    data = signals(args.samples, rng)
    print("\n## 1-D, %d samples: peak_filter x copy | gf / pf | fp / pf\n" % args.samples)
    print("| size | data | threshold, fpeak | x copy | gf / pf | fp / pf |")
    print("| ---: | --- | --- | ---: | ---: | ---: |")
    copies, by_hand, find_peaks = [], [], {}
    for size in args.sizes:
        for kind, x in data.items():
            for threshold, fpeak in PARAMETER_SETS:
                out = np.empty_like(x)
                kernel = peak_callable(threshold, fpeak)
                contenders = [
                    ("copy", lambda: np.copyto(out, x)),
                    ("pf", lambda: peak_filter(x, size=size, threshold=threshold, fpeak=fpeak, output=out)),
                    ("fp", lambda: scipy.signal.find_peaks(x, height=threshold)),
                ]
                if not args.no_generic_filter:
                    contenders.append(("gf", lambda: scipy.ndimage.generic_filter(x, kernel, size=size, output=out)))
                best = race(contenders, args.rounds)
                ratio = best["pf"] / best["copy"]
                copies.append(ratio)
                gf = best["gf"] / best["pf"] if "gf" in best else float("nan")
                if size >= 3 and "gf" in best:
                    by_hand.append((gf, size, kind))
                find_peaks.setdefault(kind, []).append(best["fp"] / best["pf"])
                print("| %d | %s | %r, %r | %.2f | %.1f | %.2f |" % (size, kind, threshold, fpeak, ratio, gf,
                                                                     best["fp"] / best["pf"]))
    print("\n1-D summary: x copy median %.2f, worst %.2f" % (statistics.median(copies), max(copies)))
    if by_hand:
        print("gf / pf from size 3 on: least %.1f (size %d, %s)" % min(by_hand))
    for kind, ratios in find_peaks.items():
        print("fp / pf on %s: least %.2f, median %.2f" % (kind, min(ratios), statistics.median(ratios)))


def ring(radius):
    offsets = np.arange(-radius, radius + 1)
    distance = offsets[:, None] ** 2 + offsets[None, :] ** 2
    footprint = (distance >= (radius - 0.5) ** 2) & (distance <= (radius + 0.5) ** 2)
    footprint[radius, radius] = True  # the element itself, so that it is the window's middle
    return footprint


def two_dimensions(args, rng):
    print("\n## 2-D, 2000 x 1000: peak_filter x copy | gf / pf\n")
    print("| window | data | x copy | gf / pf |")
    print("| --- | --- | ---: | ---: |")
    windows = [("3 x 3", {"size": 3}), ("5 x 5", {"size": 5}), ("ring of radius 2", {"footprint": ring(2)}),
               ("5 x 1, down the columns", {"size": (5, 1)}), ("31 x 1, down the columns", {"size": (31, 1)})]
    least = []
    for kind, x in signals(2000 * 1000, rng).items():
        image = x.reshape(2000, 1000)
        out = np.empty_like(image)
        kernel = peak_callable(0.5, 1)
        for name, window in windows:
            best = race([("copy", lambda: np.copyto(out, image)),
                         ("pf", lambda: peak_filter(image, threshold=0.5, fpeak=1, output=out, **window)),
                         ("gf", lambda: scipy.ndimage.generic_filter(image, kernel, output=out, **window))],
                        args.rounds)
            least.append((best["gf"] / best["pf"], name, kind))
            print("| %s | %s | %.2f | %.1f |" % (name, kind, best["pf"] / best["copy"], best["gf"] / best["pf"]))
    print("\n2-D summary: gf / pf least %.1f (%s, %s)" % min(least))


def threaded_copy(out, x, threads):
    bounds = np.linspace(0, x.size, threads + 1).astype(int)
    workers = [threading.Thread(target=np.copyto, args=(out[a:b], x[a:b])) for a, b in zip(bounds, bounds[1:])]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def workers_part(args, rng):
    x = rng.normal(size=args.big_samples)
    out = np.empty_like(x)
    print("\n## workers, %d samples of noise, size 5\n" % args.big_samples)
    contenders = [("copy, 8 threads", lambda: threaded_copy(out, x, 8))]
    for workers in (1, 2, 4, 8):
        contenders.append(("pf, %d" % workers,
                           lambda workers=workers: peak_filter(x, size=5, output=out, workers=workers)))
    best = race(contenders, args.rounds)
    print("| workers | seconds | x one worker | x 8-thread copy |")
    print("| ---: | ---: | ---: | ---: |")
    for workers in (1, 2, 4, 8):
        seconds = best["pf, %d" % workers]
        print("| %d | %.3f | %.2f | %.2f |" % (workers, seconds, best["pf, 1"] / seconds,
                                              seconds / best["copy, 8 threads"]))
    print("\n8-thread copy: %.3f s" % best["copy, 8 threads"])


def dtypes_part(args, rng):
    """Other dtypes in and out: --samples samples of noise, size 5, beside a copy of the float64
    array into a float64 one and generic_filter by hand on the same input into a float64 array."""
    x = rng.normal(size=args.samples)
    print("\n## dtypes, %d samples of noise, size 5: peak_filter x copy | gf / pf\n" % args.samples)
    print("| input | output | x copy | gf / pf |")
    print("| --- | --- | ---: | ---: |")
    kernel = peak_callable(0.5, 1)
    copied, by_hand = np.empty_like(x), np.empty_like(x)  # generic_filter writes no float16
    cells = [("float64", out) for out in ("float64", "float32", "float16", "int64", "uint8", "bool")]
    cells += [(kind, "float64") for kind in ("float32", "int32", "int16")]
    cells += [(kind, kind) for kind in ("float32", "int16")]  # the output peak_filter gives them by default
    for kind, out_kind in cells:
        data = (x * 1000).astype(kind) if kind.startswith("int") else x.astype(kind)
        out = np.empty(x.shape, out_kind)
        best = race([("copy", lambda: np.copyto(copied, x)),
                     ("pf", lambda: peak_filter(data, size=5, threshold=0.5, fpeak=1, output=out)),
                     ("gf", lambda: scipy.ndimage.generic_filter(data, kernel, size=5, output=by_hand))],
                    args.rounds)
        print("| %s | %s | %.2f | %.1f |" % (kind, out_kind, best["pf"] / best["copy"], best["gf"] / best["pf"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=sizes_of, default=sizes_of("1-9,11,15,21,31,51,75,101"))
    parser.add_argument("--samples", type=int, default=2000000)
    parser.add_argument("--big-samples", type=int, default=40000000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--parts", default="1d,2d,workers")
    parser.add_argument("--no-generic-filter", action="store_true", help="leave generic_filter by hand out of 1-D")
    args = parser.parse_args()
    print("# peak_filter_bench on %s" % processor())
    rng = np.random.default_rng(2026)
    parts = args.parts.split(",")
    if "1d" in parts:
        one_dimension(args, rng)
    if "2d" in parts:
        two_dimensions(args, rng)
    if "workers" in parts:
        workers_part(args, rng)
    if "dtypes" in parts:
        dtypes_part(args, rng)


if __name__ == "__main__":
    main()
