"""The peak kernel under the real filter routine, scipy.ndimage.generic_filter.

Usage: python3 filter_tests.py SOURCE [unittest arguments]

SOURCE is where the kernel comes from: either the path of the kernel's shared library, which is
loaded with ctypes and given a parameter block of this file's own, or the module's qualified name
talvor.array.peaks._kernels, which is imported in this process and makes each capsule itself
with kernel_peak_function. Either way the kernel reaches generic_filter as a LowLevelCallable.
Every output element is compared with the plain Python statement of the peak rule
(support/peak_rule.py), applied to windows that this file builds itself with numpy.pad, so a fault
in the kernel, in the capsule, in the way the filter routine calls it or in the way the windows
are centred shows up as a mismatch.
"""
import importlib
import math
import os
import sys
import unittest

# Imported at the top on purpose: without numpy and scipy this file must fail, not skip.
import numpy as np
import scipy
import scipy.ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from kernel_interface import ParameterBlock, SIGNATURE, library_kernel, low_level_callable  # noqa: E402
from peak_rule import verdict  # noqa: E402

SOURCE = None  # set from the command line below
MODULE_NAME = "talvor.array.peaks._kernels"

NAN = float("nan")
INF = float("inf")

# ndimage's boundary modes and the numpy.pad modes that extend an array the same way.
PAD_MODES = {
    "reflect": "symmetric",
    "mirror": "reflect",
    "nearest": "edge",
    "wrap": "wrap",
    "constant": "constant",
}

# (mode, cval): the constant mode once with NaN beyond the edges and once with a number that
# ties with the small-integer data.
BOUNDARIES = [("reflect", 0.0), ("mirror", 0.0), ("nearest", 0.0), ("wrap", 0.0),
              ("constant", NAN), ("constant", 1.0)]

# (threshold, fpeak) pairs tried on every array.
PARAMETERS = [
    (0.5, 1.0), (-INF, 0.0), (NAN, 2.0), (INF, 3.0), (0.0, -1.0), (-0.0, 1.9),
    (1.5, 2147483647.0), (-INF, 1e12), (NAN, NAN), (-1.0, -0.5), (2.0, INF), (-INF, 6.0),
]


def padded(data, shape, mode, cval):
    """data extended the way generic_filter extends it for a window of this shape at origin 0:
    the window for output i starts at input index i - size // 2."""
    widths = [(s // 2, s - 1 - s // 2) for s in shape]
    extra = {"constant_values": cval} if mode == "constant" else {}
    return np.pad(data, widths, mode=PAD_MODES[mode], **extra)


def windows_1d(data, size, mode, cval):
    p = padded(data, (size,), mode, cval)
    return [[float(x) for x in p[i:i + size]] for i in range(data.shape[0])]


def windows_2d(data, footprint, mode, cval):
    rows, cols = footprint.shape
    p = padded(data, footprint.shape, mode, cval)
    return [[float(x) for x in p[i:i + rows, j:j + cols][footprint]]
            for i in range(data.shape[0]) for j in range(data.shape[1])]


def make_data(kind, shape, rng):
    if kind == "normal":
        return rng.normal(size=shape)
    if kind == "ties":  # small integers: plateaus and tied neighbours everywhere
        return rng.integers(0, 3, size=shape).astype(np.float64)
    if kind == "specials":
        palette = np.array([0.0, -0.0, 1.0, 2.0, 3.0, NAN, INF, -INF])
        return rng.choice(palette, size=shape, p=[.2, .2, .15, .15, .1, .08, .06, .06])
    if kind == "bumps":  # a slow rounded wave: true peaks with plateaus of several widths
        grids = np.meshgrid(*[np.arange(s) for s in shape], indexing="ij")
        phase = sum(g * rng.uniform(0.3, 0.9) for g in grids)
        return np.round(3.0 * np.sin(phase + rng.uniform(0, 6)))
    raise ValueError(kind)


class FromLibrary(object):
    """The kernel's shared library, with one parameter block that is rewritten for each pair. The
    block stays alive and in place while the callable lives; each filter call reads it through
    the pointer the callable holds."""
    parameters = PARAMETERS

    def __init__(self, path):
        self.block = ParameterBlock(0.0, 0.0)
        self.callable = low_level_callable(library_kernel(path), self.block)

    def make_callable(self, threshold, fpeak):
        self.block.threshold = threshold
        self.block.fpeak = fpeak
        return self.callable


class FromModule(object):
    """The module's own capsule, a new one for each pair. kernel_peak_function converts fpeak
    with int(), which truncates toward zero as the kernel does; an fpeak that int() cannot bring
    into 32 bits is refused by the module, so those pairs are the library's alone."""
    parameters = [(t, f) for t, f in PARAMETERS
                  if not (math.isnan(f) or math.isinf(f)) and -2 ** 31 <= math.trunc(f) < 2 ** 31]

    def __init__(self, name):
        self.kernel_peak_function = importlib.import_module(name).kernel_peak_function

    def make_callable(self, threshold, fpeak):
        return scipy.LowLevelCallable(self.kernel_peak_function(threshold, fpeak), signature=SIGNATURE)


class PeakKernelUnderGenericFilter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = FromModule(SOURCE) if SOURCE == MODULE_NAME else FromLibrary(SOURCE)

    def setUp(self):
        self.verdicts = {}  # window length: the verdicts the rule gave windows of that length

    def check(self, data, windows, filter_args, label):
        """Runs generic_filter with every parameter pair and compares each output element with
        the rule's verdict on the matching window."""
        for threshold, fpeak in self.source.parameters:
            callable_ = self.source.make_callable(threshold, fpeak)
            out = scipy.ndimage.generic_filter(data, callable_, **filter_args)
            self.assertEqual(out.shape, data.shape)
            flat = out.ravel()
            for index, window in enumerate(windows):
                expected = verdict(window, threshold, fpeak)
                got = float(flat[index])
                if got != expected or math.copysign(1.0, got) < 0:
                    self.fail("%s, threshold %r, fpeak %r: element %d (%s) is %r, the rule gives %r "
                              "for window %r" % (label, threshold, fpeak, index,
                                                 np.unravel_index(index, data.shape), got,
                                                 expected, window))
                self.verdicts.setdefault(len(window), set()).add(expected)

    def assert_both_verdicts_at_every_length(self):
        """Every window length the test met, and so every road of the kernel it reached, gave
        peaks as well as windows without one."""
        for length, seen in sorted(self.verdicts.items()):
            self.assertEqual(seen, {0.0, 1.0}, "windows of %d samples" % length)

    def assert_both_verdicts(self):
        self.assertEqual(set().union(*self.verdicts.values()), {0.0, 1.0})

    def test_one_dimensional(self):
        rng = np.random.default_rng(20261218)
        for kind in ("normal", "ties", "specials", "bumps"):
            for length in (1, 7, 40, 150):
                data = make_data(kind, (length,), rng)
                for size in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13):
                    for mode, cval in BOUNDARIES:
                        windows = windows_1d(data, size, mode, cval)
                        self.check(data, windows, dict(size=size, mode=mode, cval=cval),
                                   "%s data of length %d, size %d, mode %s, cval %r"
                                   % (kind, length, size, mode, cval))
        self.assert_both_verdicts_at_every_length()

    def test_two_dimensional_sizes_and_footprints(self):
        rng = np.random.default_rng(18122026)
        footprints = [np.ones((3, 3), bool), np.ones((2, 4), bool), np.ones((1, 5), bool),
                      np.ones((4, 1), bool),
                      np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], bool),
                      np.array([[1, 0], [0, 1], [1, 1]], bool),
                      # all-False edges: the footprint's shape still fixes where windows start
                      np.array([[0, 0, 0, 0], [0, 1, 1, 0], [0, 0, 1, 0]], bool)]
        footprints += [rng.random((r, c)) < 0.5 for r, c in ((5, 5), (4, 3), (2, 6))]
        footprints = [f if f.any() else np.eye(*f.shape, dtype=bool) for f in footprints]
        for kind in ("normal", "ties", "specials", "bumps"):
            for shape in ((9, 11), (6, 4)):
                data = make_data(kind, shape, rng)
                for number, footprint in enumerate(footprints):
                    mode, cval = BOUNDARIES[(number + len(shape)) % len(BOUNDARIES)]
                    windows = windows_2d(data, footprint, mode, cval)
                    label = "%s data %r, footprint %r, mode %s, cval %r" % (
                        kind, shape, footprint.astype(int).tolist(), mode, cval)
                    # A full footprint is also given as size=, the form most callers use.
                    if footprint.all():
                        self.check(data, windows, dict(size=footprint.shape, mode=mode, cval=cval),
                                   label + " (as size)")
                    self.check(data, windows, dict(footprint=footprint, mode=mode, cval=cval), label)
                for mode, cval in BOUNDARIES:  # every boundary on one square footprint
                    full = np.ones((3, 3), bool)
                    self.check(data, windows_2d(data, full, mode, cval),
                               dict(size=3, mode=mode, cval=cval),
                               "%s data %r, size 3, mode %s, cval %r" % (kind, shape, mode, cval))
        # Peaks are asked of the test as a whole, not of every length: a footprint of many samples,
        # taken in C order, almost never rises and falls strictly on this data (the random one of
        # twelve samples never does).
        self.assert_both_verdicts()

    def test_long_windows_over_mountains(self):
        # Strict slopes up to each summit, so wide windows see whole rises and falls; a few
        # samples are copied onto their neighbour to put ties into the slopes and plateaus.
        rng = np.random.default_rng(1812)
        for period in (17, 24, 31, 40):
            data = -np.abs((np.arange(300) + rng.integers(period)) % period - period / 2.0)
            spoiled = rng.choice(299, size=10, replace=False)
            data[spoiled] = data[spoiled + 1]
            for size in (11, 16, 23, 30):
                for mode, cval in BOUNDARIES:
                    self.check(data, windows_1d(data, size, mode, cval),
                               dict(size=size, mode=mode, cval=cval),
                               "mountains of period %d, size %d, mode %s, cval %r"
                               % (period, size, mode, cval))
        self.assert_both_verdicts_at_every_length()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: %s (PATH/TO/libpeak_kernel.so | %s) [unittest arguments]"
                 % (sys.argv[0], MODULE_NAME))
    SOURCE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
