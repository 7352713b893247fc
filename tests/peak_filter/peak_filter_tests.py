"""talvor.array.peaks.peak_filter and peak_callable on the host, numpy arrays only.

Usage: python peak_filter_tests.py [--expect-scipy] [unittest arguments]

On every host: importing the package needs neither scipy nor dask (they are hidden from a fresh
interpreter, where the host has them at all); without scipy, both functions raise an ImportError
that says what to install; arguments that can be judged without the array are refused first; a
kernel capsule refuses to be pickled in words that say what to ship instead. Where scipy imports
(required with --expect-scipy), peak_filter gives the same bytes as generic_filter called by hand
with the module's capsule, over a table of arrays, windows, modes and parameters, and refuses bad
windows before generic_filter runs. Written in what Python 2.7 and 3 both read.
"""
import json
import os
import pickle
import platform
import subprocess
import sys
import unittest

import talvor.array.peaks as peaks
from talvor.array.peaks import _kernels

EXPECT_SCIPY = "--expect-scipy" in sys.argv
if EXPECT_SCIPY:
    sys.argv.remove("--expect-scipy")

try:
    import numpy as np
    import scipy
    import scipy.ndimage
    scipy.LowLevelCallable
except (ImportError, AttributeError):
    scipy = None

NAN = float("nan")
INF = float("inf")

# Runs in a fresh interpreter with numpy, scipy and dask made unimportable, imports the package
# and the module, makes a capsule and calls both functions; prints what it saw as JSON.
WITHOUT_SCIENCE = r"""
import json, sys
HIDDEN = ("numpy", "scipy", "dask", "distributed")
class Hide(object):
    def find_module(self, name, path=None):  # Python 2's protocol
        return self if name.split(".")[0] in HIDDEN else None
    def load_module(self, name):
        raise ImportError("No module named %s (hidden by the test)" % name)
    def find_spec(self, name, path=None, target=None):  # Python 3's
        if name.split(".")[0] in HIDDEN:
            raise ImportError("No module named %s (hidden by the test)" % name)
sys.meta_path.insert(0, Hide())
import talvor.array.peaks as peaks
loaded_with_package = "talvor.array.peaks._kernels" in sys.modules
from talvor.array.peaks import _kernels
outcome = {"loaded with the package": loaded_with_package,
           "capsule": type(_kernels.kernel_peak_function(0.5, fpeak=2)).__name__}
for name, call in [("peak_filter", lambda: peaks.peak_filter([0.0, 1.0, 0.0], size=3)),
                   ("peak_callable", lambda: peaks.peak_callable(0.5, 2))]:
    try:
        call()
    except ImportError as error:
        outcome[name] = str(error)
outcome["science loaded"] = sorted(m for m in sys.modules if m.split(".")[0] in HIDDEN)
sys.stdout.write(json.dumps(outcome))
"""


def run_without_science():
    process = subprocess.Popen([sys.executable, "-c", WITHOUT_SCIENCE], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = process.communicate()
    if process.returncode != 0:
        raise AssertionError("the run without numpy, scipy and dask failed:\n%s" % err.decode("utf-8"))
    return json.loads(out.decode("utf-8"))


class WithoutScipy(unittest.TestCase):
    def test_import_needs_no_science_and_the_calls_say_what_to_install(self):
        seen = run_without_science()
        self.assertFalse(seen["loaded with the package"])
        self.assertEqual(seen["capsule"], "PyCapsule")
        self.assertEqual(seen["science loaded"], [])
        for name in ("peak_filter", "peak_callable"):
            text = seen[name]
            self.assertTrue(text.startswith("%s() needs numpy and scipy 0.19 or newer" % name), text)
            self.assertIn(sys.executable, text)
            self.assertIn("%s -m pip install scipy" % sys.executable, text)
            self.assertIn("apt-get install python3-scipy", text)

    @unittest.skipIf(scipy is not None, "this host has scipy")
    def test_this_host_really_has_no_scipy(self):
        self.assertFalse(EXPECT_SCIPY, "--expect-scipy, but scipy does not import here")
        self.assertRaises(ImportError, peaks.peak_filter, [0.0, 1.0, 0.0], size=3)


class ArgumentsCheckedFirst(unittest.TestCase):
    """Refused before anything is imported or filtered, so on every host and whatever the input."""

    def test_bad_arguments(self):
        not_an_array = object()  # never looked at: the arguments fail first
        cases = [
            # (keyword arguments, exception, message or a piece of it)
            (dict(size=3, mode="grid-wrap"), ValueError,
             "mode must be one of 'reflect', 'mirror', 'nearest', 'wrap', 'constant', not 'grid-wrap'"),
            (dict(size=3, mode=None), ValueError, "not None"),
            (dict(size=3, mode="constant", cval="1"), TypeError, "cval must be a real number, not '1'"),
            (dict(size=3, cval=1j), TypeError, "cval must be a real number"),
            (dict(), TypeError, "peak_filter() needs a size or a footprint"),
            (dict(size=3, footprint=[1, 1, 1]), TypeError, "peak_filter() takes a size or a footprint, not both"),
            (dict(size=0), ValueError, "size must be at least 1 on every axis, not 0"),
            (dict(size=(3, -1)), ValueError, "size must be at least 1 on every axis, not (3, -1)"),
            (dict(size=2.5), TypeError, "size must be an int or a sequence of ints, not 2.5"),
            (dict(size="3"), TypeError, "size must be an int or a sequence of ints"),
            (dict(size=(3, None)), TypeError, "size must be an int or a sequence of ints"),
            (dict(size=3, origin=0.5), TypeError, "origin must be an int or a sequence of ints, not 0.5"),
            (dict(size=3, origin=(0, True)), TypeError, "origin must be an int or a sequence of ints"),
            # the module's own checks of the kernel's parameters
            (dict(size=3, threshold="high"), TypeError, None),
            (dict(size=3, fpeak="2"), TypeError, "an integer is required"),
            (dict(size=3, fpeak=2 ** 31), OverflowError, "value too large to convert to int"),
        ]
        for kwds, expected_type, text in cases:
            try:
                peaks.peak_filter(not_an_array, **kwds)
            except expected_type as error:
                if text is not None:
                    self.assertIn(text, str(error), kwds)
            else:
                self.fail("peak_filter(**%r) did not raise %s" % (kwds, expected_type.__name__))


@unittest.skipIf(platform.python_implementation() == "PyPy", "PyPy has no ctypes.pythonapi to tell whose a "
                                                             "capsule is; its own refusal stands")
class CapsulesRefusePickling(unittest.TestCase):
    def test_the_kernels_capsule_names_what_to_ship(self):
        peaks.peak_filter  # the package is imported: its refusal is in place before any call
        shipped = [_kernels.kernel_peak_function(0.5, fpeak=2)]
        if scipy is not None:  # the capsule that scipy's LowLevelCallable wraps around it
            shipped.append(scipy.LowLevelCallable(shipped[0], signature=peaks.KERNEL_SIGNATURE))
        for item in shipped:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                try:
                    pickle.dumps(item, protocol)
                except TypeError as error:
                    self.assertIn("cannot pickle a peak kernel's capsule", str(error))
                    self.assertIn("peak_callable(threshold, fpeak)", str(error))
                else:
                    self.fail("%r pickled" % (item,))

    def test_other_capsules_keep_the_interpreters_words(self):
        import datetime
        other = datetime.datetime_CAPI
        self.assertIn(type(other), pickle.dispatch_table)  # so the refusal's own way for others is taken
        try:
            pickle.dumps(other, 2)
        except TypeError as error:
            self.assertIn("pickle", str(error))
            self.assertNotIn("peak", str(error))
        else:
            self.fail("a capsule pickled")


def by_hand(data, threshold, fpeak, **filter_args):
    """What a user writes without peak_filter."""
    kernel = scipy.LowLevelCallable(_kernels.kernel_peak_function(threshold, fpeak), signature=peaks.KERNEL_SIGNATURE)
    return scipy.ndimage.generic_filter(data, kernel, **filter_args)


def make_data(kind, shape, rng):
    if kind == "ties":  # small integers: plateaus and tied slopes everywhere
        return rng.integers(0, 3, size=shape).astype(np.float64)
    if kind == "normal":
        return rng.normal(size=shape)
    if kind == "specials":
        return rng.choice(np.array([0.0, -0.0, 1.0, 2.0, NAN, INF, -INF]), size=shape)
    raise ValueError(kind)


MODES = [("reflect", 0.0), ("mirror", 0.0), ("nearest", 0.0), ("wrap", 0.0), ("constant", NAN),
         ("constant", 1.0)]
PARAMETERS = [(0.0, 1), (0.5, 0), (-INF, 3), (NAN, 2), (1.5, -1)]


@unittest.skipIf(scipy is None, "no scipy on this host")
class SameAsByHand(unittest.TestCase):
    def setUp(self):
        self.verdicts = set()

    def check(self, data, label, threshold=0.0, fpeak=1, **filter_args):
        got = peaks.peak_filter(data, threshold=threshold, fpeak=fpeak, **filter_args)
        expected = by_hand(data, threshold, fpeak, **filter_args)
        self.assertEqual((got.dtype, got.shape), (expected.dtype, expected.shape), label)
        self.assertEqual(got.tobytes(), expected.tobytes(), "%s, threshold %r, fpeak %r" % (label, threshold, fpeak))
        self.verdicts.update(np.unique(got).tolist())

    def test_windows_modes_and_parameters(self):
        rng = np.random.default_rng(20261219)
        # (shape, window arguments): sizes odd and even, per axis, footprints with holes and
        # all-False edges, origins at both limits
        windows = [
            ((40,), dict(size=1)), ((40,), dict(size=2)), ((40,), dict(size=5)), ((40,), dict(size=8, origin=-4)),
            ((40,), dict(size=8, origin=3)), ((7,), dict(size=13)), ((40,), dict(footprint=[1, 0, 1, 1])),
            ((9, 11), dict(size=3)), ((9, 11), dict(size=(2, 4), origin=(-1, 1))),
            ((9, 11), dict(footprint=[[0, 1, 0], [1, 1, 1], [0, 1, 0]])),
            ((9, 11), dict(footprint=[[0, 0, 0, 0], [0, 1, 1, 0], [0, 0, 1, 0]], origin=(-1, 1))),
            ((4, 5, 6), dict(size=(3, 2, 3))),
        ]
        for kind in ("ties", "normal", "specials"):
            for shape, window in windows:
                data = make_data(kind, shape, rng)
                for mode, cval in MODES:
                    for threshold, fpeak in PARAMETERS:
                        self.check(data, "%s %r %r %s %r" % (kind, shape, window, mode, cval), threshold, fpeak,
                                   mode=mode, cval=cval, **window)
        self.assertEqual(self.verdicts, {0.0, 1.0})

    def test_inputs_and_outputs(self):
        rng = np.random.default_rng(1219)
        ties = make_data("ties", (30,), rng)
        cases = [
            ("float32", ties.astype(np.float32), {}),
            ("int64", ties.astype(np.int64), {}),
            ("bool", ties > 0, {}),
            ("list", ties.tolist(), {}),
            ("non-contiguous", make_data("ties", (6, 10), rng)[:, ::2], {}),
            ("output array", ties, dict(output=np.zeros(30, np.float32))),
            ("output dtype", ties, dict(output=np.int8)),
            ("numpy scalars", ties, dict(size=np.int64(3), cval=np.float32(2.0), origin=np.int8(-1))),
        ]
        for label, data, extra in cases:
            window = dict(size=5)
            window.update(extra)
            self.check(data, label, mode="constant", **window)

    def test_bad_windows_refused_before_filtering(self):
        def must_not_run(*args, **kwds):
            raise AssertionError("generic_filter ran")
        real = scipy.ndimage.generic_filter
        scipy.ndimage.generic_filter = must_not_run
        try:
            cases = [
                (np.zeros(5), dict(footprint=[[1, 1]]), ValueError, "footprint has 2 axes and the array 1"),
                (np.zeros(5), dict(footprint=[0, 0, 0]), ValueError, "footprint must hold at least one True"),
                (np.zeros(5), dict(footprint=[]), ValueError, "footprint must hold at least one True"),
                (np.zeros((3, 4)), dict(size=(3, 3, 3)), ValueError, "size has 3 entries and the array 2 axes"),
                (np.zeros((3, 4)), dict(size=3, origin=(0, 0, 0)), ValueError,
                 "origin has 3 entries and the array 2 axes"),
                (np.zeros(5), dict(size=4, origin=2), ValueError,
                 "origin 2 on axis 0 moves the window of 4 samples off its element: it must lie from -2 to 1"),
                (np.zeros((5, 5)), dict(size=(3, 1), origin=(0, -1)), ValueError, "origin -1 on axis 1"),
                (np.zeros(5, complex), dict(size=3), TypeError, "filters arrays of real numbers, not of complex128"),
                (np.array(["a", "b"]), dict(size=3), TypeError, "filters arrays of real numbers"),
                (np.float64(2.0), dict(size=3), ValueError, "filters arrays of one axis or more"),
            ]
            for data, kwds, expected_type, text in cases:
                try:
                    peaks.peak_filter(data, **kwds)
                except expected_type as error:
                    self.assertIn(text, str(error), kwds)
                else:
                    self.fail("peak_filter(%r, **%r) did not raise" % (data, kwds))
        finally:
            scipy.ndimage.generic_filter = real


@unittest.skipIf(scipy is None, "no scipy on this host")
class PeakCallable(unittest.TestCase):
    def test_a_ready_callable_that_pickles_as_its_description(self):
        data = make_data("ties", (50,), np.random.default_rng(5))
        for threshold, fpeak in PARAMETERS + [(0.5, 2.9), (-0.0, True)]:
            kernel = peaks.peak_callable(threshold, fpeak=fpeak)
            self.assertIsInstance(kernel, scipy.LowLevelCallable)
            self.assertEqual(kernel.signature, peaks.KERNEL_SIGNATURE)
            expected = by_hand(data, threshold, fpeak, size=5)
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                again = pickle.loads(pickle.dumps(kernel, protocol))
                self.assertEqual(repr(again), "peak_callable(threshold=%r, fpeak=%r)" % (float(threshold), int(fpeak)))
                self.assertEqual(scipy.ndimage.generic_filter(data, again, size=5).tobytes(), expected.tobytes())
            self.assertEqual(scipy.ndimage.generic_filter(data, kernel, size=5).tobytes(), expected.tobytes())

    def test_the_modules_own_errors(self):
        self.assertRaises(OverflowError, peaks.peak_callable, 0.0, 2 ** 31)
        self.assertRaises(TypeError, peaks.peak_callable, "high")


if __name__ == "__main__":
    unittest.main()
