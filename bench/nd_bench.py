"""Times talvor.array.peaks.peak_filter (the native road) over the N-D space that users reach,
against what they would otherwise run, in one process, the contenders taking turns.

Contenders, each writing into an array made before the clock starts:
  copy     numpy.copyto of the array into one of its shape, dtype and memory order (the floor of
           any pass over it);
  pf       peak_filter into float64; pf bool: peak_filter into bool;
  idiom    x == scipy.ndimage.maximum_filter(x, size or footprint, mode, cval, origin), the
           maximum into an array of x's dtype and the comparison into a bool one;
  gf       scipy.ndimage.generic_filter with peak_callable(threshold, fpeak), on a smaller array
           of the same kind (the longest axis halved until it holds at most --small elements),
           timed per element.
Each round runs every contender once, the order rotating from round to round; a figure is a
contender's best of --rounds. Before timing, each cell checks peak_filter against generic_filter
on the smaller array (bit for bit) and the bool output against the float64 one on the whole array.

A cell is a geometry (a shape and a window) and one value of each of: layout (C, F: Fortran order,
T: a transposed view of a C array, which for 2-D is F again and for 3-D swaps the first two axes,
neg: every axis reversed), dtype (float64, float32, int16, uint8), mode, origin, (threshold, fpeak)
and data (noise, smooth, ties, runs of equal samples). Not the full cross product: every geometry
runs at the base values (C, float64, reflect, origin 0, (0.5, 1), noise); a few probe geometries
of each family then vary one dimension at a time through all its other values, so every value of
every dimension meets every family. 1-D signals run the full cross of sizes, data and parameters.

Families: 2d (4000 x 4000 and 400 x 40000: (1, k), (k, 1) for k in 3, 5, 11, 31, squares 3 to 11,
cross, ring, disk and random footprints), short (lines of 3, 8, 20 and 64 samples, both ways, with
windows along either axis and 3 x 3), scan (line lengths 2 to 1024 at --scan-elements elements:
(1, 5) along the rows, (5, 1) down the columns, 3 x 3), 1d (--samples samples, window sizes 1 to
101), 3d (200^3: 3^3, 5^3, and 5 along each axis); workers (cells of 10^7 elements or more:
peak_filter on 1 and 8 workers, beside a copy on 1 and on 8 threads; run it on 8 cores).

At the end: the worst cells by each ratio, the medians over the cells, and the cells that miss
these marks: peak_filter at most 2.5 copies where the window lies along one axis and 3 where it
does not (float64 cells), 1.5 at the median, at least 8 times faster than generic_filter and
faster than the idiom (every cell).

Usage: python3 bench/nd_bench.py [--quick] [--families 2d,short,scan,1d,3d,workers] [--rounds 5]
Run with the package tree on PYTHONPATH (build/py3/python after `cmake --build --preset py3`), on
one core (taskset), and --families workers on eight.
"""
import argparse
import statistics
import sys
import threading
import time
import zlib

import numpy as np
import scipy.ndimage

from talvor.array.peaks import peak_callable, peak_filter

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from peak_filter_bench import processor, ring  # noqa: E402  (the same helpers as the 1-D bench)

UNBOUNDED = 2 ** 31 - 1
BASE = dict(layout="C", dtype="float64", mode="reflect", origin="0", params=(0.5, 1), data="noise")
VALUES = dict(layout=["C", "F", "T", "neg"], dtype=["float64", "float32", "int16", "uint8"],
              mode=["reflect", "mirror", "nearest", "wrap", "constant"], origin=["0", "-1", "+1"],
              params=[(0.5, 1), (0.5, 0), (0.5, UNBOUNDED), (float("nan"), 1), (-float("inf"), 1),
                      (-float("inf"), UNBOUNDED)],
              data=["noise", "smooth", "ties", "runs"])


# -- windows -----------------------------------------------------------------------------------

def cross(radius):
    footprint = np.zeros((2 * radius + 1,) * 2, bool)
    footprint[radius, :] = footprint[:, radius] = True
    return footprint


def disk(radius):
    offsets = np.arange(-radius, radius + 1)
    return offsets[:, None] ** 2 + offsets[None, :] ** 2 <= radius ** 2 + 0.5


def random_footprint(extent, seed=7):
    footprint = np.random.default_rng(seed).random((extent, extent)) < 0.5
    footprint[extent // 2, extent // 2] = True
    return footprint


WINDOWS_2D = dict([("%dx1" % k, (k, 1)) for k in (3, 5, 11, 31)] + [("1x%d" % k, (1, k)) for k in (3, 5, 11, 31)] +
                  [("%dx%d" % (k, k), (k, k)) for k in (3, 5, 7, 9, 11)] +
                  [("cross r2", cross(2)), ("ring r2", ring(2)), ("disk r3", disk(3)), ("random 5x5", random_footprint(5))])


def extents(window):
    return window if isinstance(window, tuple) else window.shape


def along_one_axis(window):
    return isinstance(window, tuple) and sum(k > 1 for k in window) <= 1


def window_arguments(window):
    return {"size": window} if isinstance(window, tuple) else {"footprint": window}


def origin_of(window, shift):
    """0, or each axis's window shifted by one sample (where its extent allows it)."""
    if shift == "0":
        return 0
    step = -1 if shift == "-1" else 1
    return tuple(max(-(k // 2), min((k - 1) // 2, step)) for k in extents(window))


# -- arrays ------------------------------------------------------------------------------------

def values(kind, shape, rng):
    count = int(np.prod(shape))
    if kind == "noise":
        flat = rng.normal(size=count)
    elif kind == "ties":
        flat = rng.integers(0, 4, size=count).astype(np.float64)
    elif kind == "runs":  # runs of 1 to 5 equal samples along the memory order
        flat = np.repeat(rng.normal(size=count), rng.integers(1, 6, size=count))[:count]
    else:  # smooth along every axis: a sum of sines, of periods a third of each axis (8 to 5000)
        grid = np.zeros(shape)
        for axis, extent in enumerate(shape):
            index = np.arange(extent, dtype=np.float64).reshape([-1 if a == axis else 1 for a in range(len(shape))])
            grid = grid + np.sin(index * (2 * np.pi / max(min(extent / 3.0, 5000.0), 8.0)))
        return grid
    return flat.reshape(shape)


def converted(x, dtype):
    if dtype == "uint8":
        return np.clip(np.round(x * 40 + 128), 0, 255).astype(np.uint8)
    if dtype == "int16":
        return np.round(x * 1000).astype(np.int16)
    return x.astype(dtype)


def made(shape, layout, dtype, kind, seed):
    """An array of shape in the layout: its memory order and stride signs."""
    rng = np.random.default_rng(seed)
    if layout == "T" and len(shape) > 1:
        stored = (shape[1], shape[0]) + tuple(shape[2:])
        x = converted(values(kind, stored, rng), dtype)
        return np.ascontiguousarray(x).swapaxes(0, 1)
    x = np.ascontiguousarray(converted(values(kind, shape, rng), dtype))
    if layout == "F":
        return np.asfortranarray(x)
    if layout == "neg":
        return x[(slice(None, None, -1),) * x.ndim]
    return x


def smaller(shape, elements):
    shape = list(shape)
    while np.prod(shape) > elements:
        longest = shape.index(max(shape))
        shape[longest] = (shape[longest] + 1) // 2
    return tuple(shape)


# -- timing ------------------------------------------------------------------------------------

def race(contenders, rounds):
    """Each contender's best time over the rounds, the order rotating from round to round."""
    best = dict((name, float("inf")) for name, _ in contenders)
    for round_ in range(rounds):
        turn = round_ % len(contenders)
        for name, call in contenders[turn:] + contenders[:turn]:
            start = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


class Faults(list):
    def note(self, text):
        self.append(text)
        print("FAULT: " + text)
        sys.stdout.flush()


def cell(family, shape, name, window, settings, args, faults):
    """Times one cell and returns its row: ns per element of each contender and the ratios."""
    threshold, fpeak = settings["params"]
    mode = settings["mode"]
    origin = origin_of(window, settings["origin"])
    seed = zlib.crc32(repr((shape, settings["data"])).encode())
    x = made(shape, settings["layout"], settings["dtype"], settings["data"], seed)
    small = made(smaller(shape, args.small), settings["layout"], settings["dtype"], settings["data"], seed + 1)
    common = dict(window_arguments(window), mode=mode, cval=0.0, origin=origin)
    fields = [family, "x".join(map(str, shape)), name, settings["layout"], settings["dtype"], mode,
              "origin " + settings["origin"], "%r, %r" % (threshold, fpeak), settings["data"]]
    label = "; ".join(fields)

    copied = np.empty_like(x)
    out64, outbool = np.empty_like(x, np.float64), np.empty_like(x, bool)
    maximum, idiom = np.empty_like(x), np.empty_like(x, bool)
    small_pf, small_gf = np.empty_like(small, np.float64), np.empty_like(small, np.float64)
    kernel = peak_callable(threshold, fpeak)

    def pf(out):
        peak_filter(x, threshold=threshold, fpeak=fpeak, output=out, **common)

    def the_idiom():
        scipy.ndimage.maximum_filter(x, output=maximum, **common)
        np.equal(x, maximum, out=idiom)

    def gf():
        scipy.ndimage.generic_filter(small, kernel, output=small_gf, **common)

    try:
        peak_filter(small, threshold=threshold, fpeak=fpeak, output=small_pf, **common)
        gf()
        if not np.array_equal(small_pf.view(np.uint64), small_gf.view(np.uint64)):
            wrong = np.argwhere(small_pf.view(np.uint64) != small_gf.view(np.uint64))
            faults.note("%s: peak_filter differs from generic_filter at %d of %d elements of %s, first %s"
                        % (label, len(wrong), small.size, small.shape, tuple(wrong[0])))
        pf(out64)
        pf(outbool)
        np.copyto(copied, x)  # every output touched once before the clock starts
        the_idiom()
        if not np.array_equal(outbool, out64 != 0):
            faults.note("%s: the bool output differs from the float64 one" % label)
    except Exception as error:  # a fault to report, not a reason to stop the run
        faults.note("%s: %s: %s" % (label, type(error).__name__, error))
        return None

    best = race([("copy", lambda: np.copyto(copied, x)), ("pf", lambda: pf(out64)), ("pf bool", lambda: pf(outbool)),
                 ("idiom", the_idiom), ("gf", gf)], args.rounds)
    ns = dict((key, 1e9 * seconds / (small.size if key == "gf" else x.size)) for key, seconds in best.items())
    twin = tuple(fields[:4] + fields[5:])  # the same cell in another dtype
    row = dict(label=label, family=family, twin=twin, dtype=settings["dtype"], settings=settings,
               one_axis=along_one_axis(window), ns=ns, copy=ns["pf"] / ns["copy"],
               bool=ns["pf bool"] / ns["pf"], gf=ns["gf"] / ns["pf"], idiom=ns["idiom"] / ns["pf"])
    print("| %s | %.2f | %.2f | %.2f | %.2f | %.1f | %.2f | %.2f | %.1f | %.2f |"
          % (" | ".join(fields), ns["copy"], ns["pf"], ns["pf bool"], ns["idiom"], ns["gf"],
             row["copy"], row["bool"], row["gf"], row["idiom"]))
    sys.stdout.flush()
    return row


# -- the space ---------------------------------------------------------------------------------

def variants(dimensions):
    """The base settings, then each of dimensions through its other values, one at a time."""
    yield dict(BASE)
    for dimension in dimensions:
        for value in VALUES[dimension][1:]:
            settings = dict(BASE)
            settings[dimension] = value
            yield settings


EVERY = ("layout", "dtype", "mode", "origin", "params", "data")


def two_d(quick):
    """(geometry, probe?) pairs; a probe runs through every variant."""
    if quick:
        return [((4000, 4000), n, n in ("1x5", "5x1", "3x3", "ring r2")) for n in
                ("1x5", "5x1", "1x31", "31x1", "3x3", "11x11", "ring r2", "random 5x5")] + \
               [((400, 40000), n, False) for n in ("5x1", "3x3")]
    cells = [((4000, 4000), n, n in ("1x5", "5x1", "3x3", "ring r2")) for n in WINDOWS_2D]
    cells += [((400, 40000), n, n in ("5x1", "3x3")) for n in WINDOWS_2D
              if along_one_axis(WINDOWS_2D[n]) or n in ("3x3", "11x11", "disk r3")]
    return cells


SHORT_SHAPES = [(10 ** 6, 3), (10 ** 6, 8), (10 ** 6, 20), (3, 10 ** 6), (8, 10 ** 6), (10 ** 5, 64)]
SCAN_LENGTHS = [2, 3, 4, 5, 6, 8, 12, 16, 24, 32, 48, 64, 128, 256, 512, 1024]
SIZES_1D = [1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 15, 17, 21, 31, 51, 75, 101]


def space(args):
    """Yields (family, shape, window name, window, settings)."""
    families = args.families
    if "2d" in families:
        for shape, name, probe in two_d(args.quick):
            for settings in variants(EVERY if probe else ()):
                yield "2d", shape, name, WINDOWS_2D[name], settings
    if "short" in families:
        shapes = [(10 ** 6, 3), (10 ** 6, 20), (3, 10 ** 6)] if args.quick else SHORT_SHAPES
        for shape in shapes:
            short_axis = 0 if shape[0] < shape[1] else 1
            windows = [("3 along the short axis", tuple(3 if a == short_axis else 1 for a in (0, 1))),
                       ("3 along the long axis", tuple(1 if a == short_axis else 3 for a in (0, 1))),
                       ("11 along the short axis", tuple(11 if a == short_axis else 1 for a in (0, 1))),
                       ("11 along the long axis", tuple(1 if a == short_axis else 11 for a in (0, 1))),
                       ("3x3", (3, 3))]
            probes = () if args.quick else ("3 along the short axis", "3x3")
            for name, window in windows:
                dimensions = EVERY if name in probes and shape in ((10 ** 6, 3), (3, 10 ** 6)) else \
                    ("layout", "dtype") if name in probes else ()
                for settings in variants(dimensions):
                    yield "short", shape, name, window, settings
    if "scan" in families:
        lengths = [2, 3, 4, 8, 16, 64, 1024] if args.quick else SCAN_LENGTHS
        for length in lengths:
            lines = max(1, args.scan_elements // length)
            yield "scan", (lines, length), "1x5 along lines of %d" % length, (1, 5), dict(BASE)
            yield "scan", (length, lines), "5x1 down columns of %d" % length, (5, 1), dict(BASE)
            yield "scan", (lines, length), "3x3 on rows of %d" % length, (3, 3), dict(BASE)
    if "1d" in families:
        sizes = [1, 3, 5, 9, 21, 101] if args.quick else SIZES_1D
        params = VALUES["params"] if not args.quick else [(0.5, 1), (float("nan"), 1), (-float("inf"), UNBOUNDED)]
        for size in sizes:
            for data in VALUES["data"]:
                for threshold_fpeak in params:
                    settings = dict(BASE, data=data, params=threshold_fpeak)
                    yield "1d", (args.samples,), "size %d" % size, (size,), settings
        for size in () if args.quick else (5, 21):
            for settings in list(variants(("layout", "dtype", "mode", "origin")))[1:]:
                if settings["layout"] in ("C", "neg"):  # F and T are C again in one axis
                    yield "1d", (args.samples,), "size %d" % size, (size,), settings
    if "3d" in families:
        windows = [("3x3x3", (3, 3, 3)), ("5x5x5", (5, 5, 5)), ("5x1x1", (5, 1, 1)), ("1x5x1", (1, 5, 1)),
                   ("1x1x5", (1, 1, 5))]
        probes = ("3x3x3",) if args.quick else ("3x3x3", "5x1x1", "1x1x5")
        for name, window in windows:
            for settings in variants(("layout", "dtype") if args.quick and name in probes else
                                     EVERY if name in probes else ()):
                yield "3d", (200, 200, 200), name, window, settings


# -- workers -----------------------------------------------------------------------------------

def threaded_copy(out, x, threads):
    """copyto on threads, each a slab across the axis whose samples lie furthest apart."""
    axis = int(np.argmax(np.abs(x.strides)))
    bounds = np.linspace(0, x.shape[axis], threads + 1).astype(int)
    slabs = [(slice(None),) * axis + (slice(a, b),) for a, b in zip(bounds, bounds[1:])]
    workers = [threading.Thread(target=np.copyto, args=(out[s], x[s])) for s in slabs]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def workers_part(args, faults):
    cells = [((4000, 4000), n, "C") for n in ("1x5", "5x1", "1x31", "3x3", "5x5", "ring r2")]
    cells += [((4000, 4000), "3x3", "F"), ((400, 40000), "5x1", "C"), ((400, 40000), "3x3", "C"),
              ((16000000,), "size 5", "C")]
    if args.quick:
        cells = cells[:1] + cells[3:4] + cells[-1:]
    print("\n## workers: peak_filter into float64 on 1 and 8 workers, copy on 1 and 8 threads (ms)\n")
    print("| shape | window | layout | copy | copy, 8 threads | pf, 1 | pf, 8 | pf 8 speedup | pf 8 / copy 8 |")
    print("| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    misses = []
    for shape, name, layout in cells:
        window = (5,) if len(shape) == 1 else WINDOWS_2D[name]
        x = made(shape, layout, "float64", "noise", 3)
        out, one, eight = np.empty_like(x), np.empty_like(x), np.empty_like(x)
        arguments = window_arguments(window)
        peak_filter(x, output=one, **arguments)
        peak_filter(x, output=eight, workers=8, **arguments)
        np.copyto(out, x)
        if not np.array_equal(one.view(np.uint64), eight.view(np.uint64)):
            faults.note("workers: %s %s %s gives other bits on 8 workers than on 1" % (shape, name, layout))
        best = race([("copy", lambda: np.copyto(out, x)), ("copy 8", lambda: threaded_copy(out, x, 8)),
                     ("pf 1", lambda: peak_filter(x, output=one, **arguments)),
                     ("pf 8", lambda: peak_filter(x, output=eight, workers=8, **arguments))], args.rounds)
        speedup, to_copy = best["pf 1"] / best["pf 8"], best["pf 8"] / best["copy 8"]
        if speedup < 4 and to_copy > 1.5:
            misses.append("%s %s %s (%.2f, %.2f)" % ("x".join(map(str, shape)), name, layout, speedup, to_copy))
        print("| %s | %s | %s | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f |"
              % ("x".join(map(str, shape)), name, layout, 1e3 * best["copy"], 1e3 * best["copy 8"],
                 1e3 * best["pf 1"], 1e3 * best["pf 8"], speedup, to_copy))
        sys.stdout.flush()
    print("\nworkers: cells where 8 workers give under 4x one worker and over 1.5x an 8-thread copy: %s"
          % (", ".join(misses) or "none"))


# -- the report --------------------------------------------------------------------------------

def summary(rows, faults):
    print("\n## summary over %d cells\n" % len(rows))
    if not rows:
        return
    worst = [("peak_filter / copy (highest)", "copy", True), ("peak_filter bool / float64 (highest)", "bool", True),
             ("generic_filter / peak_filter (lowest)", "gf", False), ("idiom / peak_filter (lowest)", "idiom", False)]
    for title, key, high in worst:
        ranked = sorted(rows, key=lambda row: row[key], reverse=high)
        print("worst by %s, median %.2f over all cells:" % (title, statistics.median(row[key] for row in rows)))
        for row in ranked[:10]:
            print("  %.2f  %s" % (row[key], row["label"]))
    float64 = [row for row in rows if row["dtype"] == "float64"]
    for family in sorted(set(row["family"] for row in rows)):
        ones = [row for row in rows if row["family"] == family]
        print("%-6s %3d cells: peak_filter / copy median %.2f, worst %.2f; gf / pf least %.1f; idiom / pf least %.2f"
              % (family, len(ones), statistics.median(r["copy"] for r in ones), max(r["copy"] for r in ones),
                 min(r["gf"] for r in ones), min(r["idiom"] for r in ones)))
    print("\neach dimension's values on a family's probe geometries, the others at the base values:"
          " median peak_filter / copy, gf / pf, idiom / pf")
    for family in sorted(set(row["family"] for row in rows)):
        ones = [row for row in rows if row["family"] == family]
        for dimension in EVERY:
            probes = set(r["twin"][:3] for r in ones if r["settings"][dimension] != BASE[dimension] and
                         r["settings"] == dict(BASE, **{dimension: r["settings"][dimension]}))
            texts = []
            for value in VALUES[dimension]:
                cells = [r for r in ones if r["twin"][:3] in probes and r["settings"] == dict(BASE, **{dimension: value})]
                if cells:
                    texts.append("%s %.2f, %.1f, %.2f" % ("%r, %r" % value if dimension == "params" else value,
                                                          statistics.median(r["copy"] for r in cells),
                                                          statistics.median(r["gf"] for r in cells),
                                                          statistics.median(r["idiom"] for r in cells)))
            if len(texts) > 1:
                print("  %s %s: %s" % (family, dimension, "; ".join(texts)))
    print("\nmarks missed:")
    over = [r for r in float64 if r["copy"] > (2.5 if r["one_axis"] else 3.0)]
    print("- peak_filter over 2.5 copies (window along one axis) or 3 (over several), float64: %d of %d cells"
          % (len(over), len(float64)))
    for row in sorted(over, key=lambda r: -r["copy"]):
        print("    %.2f  %s" % (row["copy"], row["label"]))
    median = statistics.median(r["copy"] for r in float64) if float64 else float("nan")
    print("- median peak_filter / copy over the float64 cells: %.2f (mark: 1.5)%s"
          % (median, " MISSED" if median > 1.5 else ""))
    for key, mark, what in (("gf", 8.0, "under 8x faster than generic_filter"), ("idiom", 1.0, "slower than the idiom")):
        missed = sorted((r for r in rows if r[key] < mark), key=lambda r: r[key])
        print("- %s: %d of %d cells" % (what, len(missed), len(rows)))
        for row in missed:
            print("    %.2f  %s" % (row[key], row["label"]))
    twins = dict((row["twin"], row) for row in float64)
    slower = []
    for row in rows:
        if row["dtype"] != "float64":
            twin = twins.get(row["twin"])
            if twin and row["ns"]["pf"] > twin["ns"]["pf"]:
                slower.append("    %.2f  %s" % (row["ns"]["pf"] / twin["ns"]["pf"], row["label"]))
    print("- small dtypes slower per element than the same cell in float64: %d cells" % len(slower))
    print("\n".join(sorted(slower, reverse=True)))
    print("\nfaults: %d" % len(faults))
    for fault in faults:
        print("  " + fault)


def cells_part(args, faults):
    print("\nns per element (gf on its smaller array); x copy = pf / copy, bool = pf bool / pf, "
          "gf / pf and idiom / pf above 1 where peak_filter is faster\n")
    print("| family | shape | window | layout | dtype | mode | origin | threshold, fpeak | data "
          "| copy | pf | pf bool | idiom | gf | x copy | bool | gf / pf | idiom / pf |")
    print("|" + " --- |" * 9 + " ---: |" * 9)
    rows, start = [], time.time()
    for number, (family, shape, name, window, settings) in enumerate(space(args)):
        row = cell(family, shape, name, window, settings, args, faults)
        if row:
            rows.append(row)
        if number % 20 == 19:
            sys.stderr.write("%d cells, %.0f s\n" % (number + 1, time.time() - start))
    summary(rows, faults)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="a subset of every family, 3 rounds")
    parser.add_argument("--families", default="2d,short,scan,1d,3d")
    parser.add_argument("--rounds", type=int, default=None, help="5, or 3 with --quick")
    parser.add_argument("--samples", type=int, default=2000000, help="of the 1-D signals")
    parser.add_argument("--scan-elements", type=int, default=2 ** 22)
    parser.add_argument("--small", type=int, default=2 ** 18, help="elements at most of generic_filter's array")
    args = parser.parse_args()
    args.families = args.families.split(",")
    args.rounds = args.rounds or (3 if args.quick else 5)
    print("# nd_bench on %s, numpy %s, scipy %s; %d rounds%s"
          % (processor(), np.__version__, scipy.__version__, args.rounds, ", quick" if args.quick else ""))
    faults, start = Faults(), time.time()
    if set(args.families) - {"workers"}:
        cells_part(args, faults)
    if "workers" in args.families:
        workers_part(args, faults)
        if faults:
            print("\nfaults: %d (see above)" % len(faults))
    print("\n%.0f s" % (time.time() - start))


if __name__ == "__main__":
    main()
