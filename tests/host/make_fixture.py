"""Writes the cases that tie the Python 2.7 road to the real filter routine.

Usage: python3 make_fixture.py PATH/TO/libpeak_kernel.so [--check]

Each case is a 1-D signal, a window size, a boundary mode with its constant, and the kernel's
threshold and fpeak, together with what scipy.ndimage.generic_filter returns when it runs the
kernel (loaded from the shared library with ctypes) over the signal. The host tests run the same
cases through the module's capsule and the window_filter stand-in and must get the same bits.
Besides, for a few signals, the windows themselves that generic_filter hands its callback, so that
the stand-in's gathering is checked where the peak kernel's verdict would hide a difference (long
windows over short signals nearly never hold a peak). Floats are stored as float.hex() strings so
that NaN, the infinities and -0.0 survive JSON.

With --check nothing is written; the exit status says whether the stored cases still match.
"""
import itertools
import json
import os
import sys

import numpy as np
import scipy.ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from kernel_interface import ParameterBlock, library_kernel, low_level_callable  # noqa: E402

FIXTURE = os.path.join(HERE, "fixtures", "generic_filter_cases.json")

NAN = float("nan")
INF = float("inf")

# The axes of the cases. They are walked together in cycles of pairwise coprime lengths (see
# case_parameters), so that every value of every axis appears and meets many of the others.
SIZES = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]
THRESHOLDS = [0.0, -INF, 0.5, NAN, -0.0, INF, -1.0]
FPEAKS = [1, 0, 2, 1, -1, 3, 2147483647, 1, -2147483648, 5, 0]
BOUNDARIES = [("reflect", 0.0), ("constant", 0.0), ("constant", NAN), ("reflect", 0.0), ("constant", -INF)]
KINDS = ["ties", "specials", "normal", "bumps", "mountains", "mountains"]
CASE_COUNT = 44

# (signal, size, mode, cval) whose windows are stored: distinct samples, so that each window shows
# where every one of its samples came from; sizes odd and even, up to several times the signal.
WINDOW_CASES = [
    ([0.5, 1.5, -2.0, 3.0], 1, "reflect", 0.0),
    ([0.5, 1.5, -2.0, 3.0], 2, "reflect", 0.0),
    ([0.5, 1.5, -2.0, 3.0], 4, "constant", NAN),
    ([0.5, 1.5, -2.0, 3.0], 9, "reflect", 0.0),
    ([0.5, 1.5, -2.0, 3.0], 18, "reflect", 0.0),
    ([0.5, 1.5, -2.0, 3.0], 11, "constant", -0.0),
    ([7.0], 4, "reflect", 0.0),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], 6, "reflect", 0.0),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], 7, "constant", INF),
]


def make_signal(kind, length, size, rng):
    if kind == "ties":  # small integers: tied neighbours and plateaus everywhere
        return rng.integers(0, 3, size=length).astype(np.float64)
    if kind == "specials":
        palette = np.array([0.0, -0.0, 1.0, 2.0, 3.0, NAN, INF, -INF])
        return rng.choice(palette, size=length, p=[.2, .2, .15, .15, .1, .08, .06, .06])
    if kind == "normal":
        return rng.normal(size=length)
    if kind == "bumps":  # a rounded wave: real peaks with plateaus of several widths
        return np.round(3.0 * np.sin(np.arange(length) * rng.uniform(0.3, 0.9) + rng.uniform(0, 6)))
    if kind == "mountains":  # strict slopes up to each summit, so that wide windows see peaks too
        period = int(rng.integers(size + 1, size + 10))
        signal = -np.abs((np.arange(length) + rng.integers(period)) % period - period / 2.0)
        spoiled = rng.integers(length - 1)
        signal[spoiled] = signal[spoiled + 1]  # one tie somewhere on a slope or a summit
        return signal
    raise ValueError(kind)


def case_parameters(rng):
    axes = [itertools.cycle(axis) for axis in (SIZES, THRESHOLDS, FPEAKS, BOUNDARIES)]
    for number in range(CASE_COUNT):
        size, threshold, fpeak, (mode, cval) = [next(axis) for axis in axes]
        signal = make_signal(KINDS[rng.integers(len(KINDS))], int(rng.integers(8, 31)), size, rng)
        if number == 13:
            # A window more than twice as long as the signal, so reflection repeats. The tied pairs
            # at each reflection edge end every slope, except that NaN ties with nothing and fails
            # no comparison: with NaN at both ends, some of these long windows are peaks.
            signal, size, mode, threshold, fpeak = np.array([NAN, 1.0, 2.0, 5.0, 7.0, NAN]), 15, "reflect", -INF, 0
        if number == 27:  # a single sample, repeated over the whole window: one wide plateau
            signal, size, mode, threshold, fpeak = np.array([2.5]), 4, "reflect", 0.0, 2147483647
        yield signal, size, mode, cval, threshold, fpeak


def build_cases(library_path):
    block = ParameterBlock(0.0, 0.0)
    callable_ = low_level_callable(library_kernel(library_path), block)
    cases = []
    for signal, size, mode, cval, threshold, fpeak in case_parameters(np.random.default_rng(20261218)):
        block.threshold = threshold
        block.fpeak = float(fpeak)
        output = scipy.ndimage.generic_filter(signal, callable_, size=size, mode=mode, cval=cval)
        cases.append({
            "values": [float(x).hex() for x in signal],
            "size": size,
            "mode": mode,
            "cval": float(cval).hex(),
            "threshold": float(threshold).hex(),
            "fpeak": fpeak,
            "output": [float(x).hex() for x in output],
        })
    return cases


def build_window_cases():
    cases = []
    for values, size, mode, cval in WINDOW_CASES:
        windows = []

        def record(window):
            windows.append([float(x).hex() for x in window])
            return 0.0

        scipy.ndimage.generic_filter(np.array(values), record, size=size, mode=mode, cval=cval)
        cases.append({"values": [x.hex() for x in values], "size": size, "mode": mode, "cval": cval.hex(),
                      "windows": windows})
    return cases


def main(argv):
    if len(argv) not in (2, 3) or argv[2:] not in ([], ["--check"]):
        sys.exit("usage: %s PATH/TO/libpeak_kernel.so [--check]" % argv[0])
    cases = build_cases(argv[1])
    fixture = {"made_by": "tests/host/make_fixture.py", "cases": cases, "windows": build_window_cases()}
    peaks = sum(float.fromhex(x) == 1.0 for case in cases for x in case["output"])
    samples = sum(len(case["output"]) for case in cases)
    if argv[2:] == ["--check"]:
        with open(FIXTURE) as stored:
            if json.load(stored) != fixture:
                sys.exit("%s no longer matches generic_filter; rerun %s without --check" % (FIXTURE, argv[0]))
        print("%d cases match (%d peaks in %d samples)" % (len(cases), peaks, samples))
        return
    os.makedirs(os.path.dirname(FIXTURE), exist_ok=True)
    with open(FIXTURE, "w") as out:
        json.dump(fixture, out, indent=1, sort_keys=True)
        out.write("\n")
    print("wrote %d cases (%d peaks in %d samples) to %s" % (len(cases), peaks, samples, FIXTURE))


if __name__ == "__main__":
    main(sys.argv)
