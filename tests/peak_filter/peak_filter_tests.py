"""talvor.array.peaks on the host: what does not depend on the road an array takes.

Usage: python peak_filter_tests.py [--expect-scipy] [unittest arguments]

On every host: importing the package loads neither numpy, scipy, dask, datetime, ctypes nor a
native module; without numpy, peak_filter still takes an array.array('d') and raises an
ImportError that says what to install for anything else, and peak_callable one that names scipy
(--expect-scipy: this host must have scipy); arguments that can be judged without the array are
refused first, workers included, and size and origin are read once; the messages name the caller's
objects by their type, or by a short value; the kernel's parameters are the numbers the module
stores, whatever __float__ and __int__ say; a kernel capsule refuses to be
pickled in words that say what to ship instead, also when threads make and pickle the first ones
at once, and other capsules keep the interpreter's own words. Written in what Python 2.7 and 3
both read.
"""
import array
import json
import os
import pickle
import platform
import subprocess
import sys
import unittest

import talvor.array.peaks as peaks
from talvor.array.peaks import _arguments, _arrays, _callable, _kernels

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import plain_rule  # noqa: E402
from stored_numbers import StoredFloat, StoredInt  # noqa: E402

EXPECT_SCIPY = "--expect-scipy" in sys.argv
if EXPECT_SCIPY:
    sys.argv.remove("--expect-scipy")

try:
    import numpy as np
except ImportError:
    np = None
try:
    import scipy
    import scipy.ndimage
    scipy.LowLevelCallable
except (ImportError, AttributeError):
    scipy = None

NAN = float("nan")
INF = float("inf")
CPYTHON = platform.python_implementation() == "CPython"

# Runs in a fresh interpreter, with numpy, scipy and dask made unimportable unless "--seen" is
# its argument; prints as JSON what importing the package loaded and what the calls did.
FRESH_IMPORT = r"""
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
if sys.argv[1:] != ["--seen"]:
    sys.meta_path.insert(0, Hide())
before = set(sys.modules)
import talvor.array.peaks as peaks
outcome = {"loaded by the import": sorted(set(sys.modules) - before)}
if sys.argv[1:] != ["--seen"]:
    import array
    from talvor.array.peaks import _kernels
    outcome["capsule"] = type(_kernels.kernel_peak_function(0.5, fpeak=2)).__name__
    flags = peaks.peak_filter(array.array("d", [0.0, 1.0, 0.0, 2.0, 2.0, 1.0]), size=3)
    outcome["array.array"] = [type(flags).__name__, flags.typecode, list(flags)]
    signal = array.array("d", [3.0, 1.0, 4.0])
    outcome["output is the input"] = peaks.peak_filter(signal, size=3, output=signal) is signal
    outcome["after output=input"] = list(signal)
    for name, call in [("peak_filter", lambda: peaks.peak_filter([0.0, 1.0, 0.0], size=3)),
                       ("peak_filter array.array('f')", lambda: peaks.peak_filter(array.array("f", [0.0]), size=3)),
                       ("peak_filter output=float", lambda: peaks.peak_filter(signal, size=3, output=float)),
                       ("peak_callable", lambda: peaks.peak_callable(0.5, 2))]:
        try:
            call()
        except ImportError as error:
            outcome[name] = str(error)
    outcome["science loaded"] = sorted(m for m in sys.modules if m.split(".")[0] in HIDDEN)
sys.stdout.write(json.dumps(outcome))
"""

# Not to be loaded by importing the package: the scientific packages, the modules that the
# capsule reducer once needed, and the two native modules.
NOT_AT_IMPORT = ("numpy", "scipy", "dask", "distributed", "datetime", "ctypes", "talvor.array.peaks._kernels",
                 "talvor.array.peaks._arrays")


def run_fresh(code, *args):
    process = subprocess.Popen([sys.executable, "-c", code] + list(args), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = process.communicate()
    if process.returncode != 0:
        raise AssertionError("the fresh interpreter failed:\n%s" % err.decode("utf-8"))
    return json.loads(out.decode("utf-8"))


def signal(values):
    """values as the array this host filters: numpy's where it has numpy, else array.array."""
    return np.array(values, dtype=float) if np is not None else array.array("d", values)


def stored(capsule):
    """(threshold, fpeak) as the capsule's parameter block holds them."""
    from capsule_probe import context  # the package tree's root, on the path of the tests
    from kernel_interface import ParameterBlock  # support/, which plain_rule puts on the path
    block = ParameterBlock.from_address(context(capsule))
    return block.threshold, int(block.fpeak)


def expected_flags(values, size, threshold=0.0, fpeak=1, mode="reflect", cval=0.0, origin=0):
    return plain_rule.filtered(list(values), (len(values),), (size,), (origin,), None, mode, cval, threshold, fpeak)


class Import(unittest.TestCase):
    def test_the_package_states_the_signature_that_the_tests_and_benchmarks_use(self):
        from kernel_interface import SIGNATURE  # support/, which plain_rule puts on the path
        self.assertEqual(peaks.KERNEL_SIGNATURE, SIGNATURE)

    def test_loads_nothing_it_does_not_need(self):
        for args in ((), ("--seen",)):
            loaded = run_fresh(FRESH_IMPORT, *args)["loaded by the import"]
            self.assertEqual([m for m in loaded if m.split(".")[0] in NOT_AT_IMPORT or m in NOT_AT_IMPORT], [],
                             (args, loaded))

    def test_without_numpy_an_array_array_is_filtered_and_the_rest_says_what_to_install(self):
        seen = run_fresh(FRESH_IMPORT)
        self.assertEqual(seen["capsule"], "PyCapsule")
        self.assertEqual(seen["array.array"], ["array", "d", [0.0, 1.0, 0.0, 1.0, 1.0, 0.0]])
        self.assertTrue(seen["output is the input"])
        self.assertEqual(seen["after output=input"], [1.0, 0.0, 1.0])
        for name in ("peak_filter", "peak_filter array.array('f')", "peak_filter output=float"):
            text = seen[name]
            self.assertTrue(text.startswith("peak_filter() needs numpy for any input but a 1-D array.array('d')"),
                            text)
            self.assertIn("%s -m pip install numpy" % sys.executable, text)
            self.assertIn("apt-get install python3-numpy", text)
        text = seen["peak_callable"]
        self.assertTrue(text.startswith("peak_callable() needs numpy and scipy 0.19 or newer"), text)
        self.assertIn(sys.executable, text)
        self.assertIn("%s -m pip install scipy" % sys.executable, text)
        self.assertIn("apt-get install python3-scipy", text)
        self.assertEqual(seen["science loaded"], [])

    @unittest.skipIf(scipy is not None, "this host has scipy")
    def test_this_host_really_has_no_scipy(self):
        self.assertFalse(EXPECT_SCIPY, "--expect-scipy, but scipy does not import here")
        self.assertRaises(ImportError, peaks.peak_callable, 0.5, 2)


class ArgumentsCheckedFirst(unittest.TestCase):
    """Refused before anything is imported or filtered, so on every host and whatever the input."""

    def test_bad_arguments(self):
        not_an_array = object()  # never looked at: the arguments fail first
        cores = _arguments.cpu_count()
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
            (dict(size=(s for s in [3, 0])), ValueError, "size must be at least 1 on every axis, not (3, 0)"),
            (dict(size=2.5), TypeError, "size must be an int or a sequence of ints, not 2.5"),
            (dict(size="3"), TypeError, "size must be an int or a sequence of ints"),
            (dict(size=(3, None)), TypeError, "size must be an int or a sequence of ints"),
            (dict(size=True), TypeError, "size must be an int or a sequence of ints"),
            (dict(size=3, origin=0.5), TypeError, "origin must be an int or a sequence of ints, not 0.5"),
            (dict(size=3, origin=(0, True)), TypeError, "origin must be an int or a sequence of ints"),
            # workers as scipy.fft takes it
            (dict(size=3, workers=0), ValueError, "workers must not be 0"),
            (dict(size=3, workers=-cores - 1), ValueError,
             "workers %d is out of range: this machine has %d cores, so it must not be less than %d"
             % (-cores - 1, cores, -cores)),
            (dict(size=3, workers=2 ** 31), ValueError, "workers %d is out of range" % 2 ** 31),
            (dict(size=3, workers=2.0), TypeError, "workers must be an int (a number of threads, -1 for every "
                                                   "core), not 2.0"),
            (dict(size=3, workers=True), TypeError, "workers must be an int"),
            (dict(size=3, workers="2"), TypeError, "workers must be an int"),
            (dict(size=3, workers=None), TypeError, "workers must be an int"),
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

    def test_messages_name_objects_by_type(self):
        # In every message that names the caller's object: one whose __repr__ raises, and ones
        # whose repr would be megabytes, are named by their type; numbers and text by a value cut
        # at about 100 characters.
        class Hostile(object):
            def __repr__(self):
                raise AssertionError("a message ran __repr__")

            __str__ = __repr__

        hostile, doubles, nones, big, text = Hostile(), array.array("d", [0.0]) * 10 ** 7, [None] * 10 ** 6, \
            10 ** 5000, "x" * 10 ** 7
        modes = "mode must be one of 'reflect', 'mirror', 'nearest', 'wrap', 'constant', not "
        cut_text = repr("x" * 100) + "..."
        cut_zeros = "(%s, ...)" % ", ".join(["0"] * 33)
        bits = "an int of %d bits" % big.bit_length()
        cores = _arguments.cpu_count()
        cases = [
            (dict(mode=hostile), ValueError, modes + "Hostile"),
            (dict(mode=doubles), ValueError, modes + "array"),
            (dict(mode=text), ValueError, modes + cut_text),
            (dict(mode="constant", cval=hostile), TypeError, "cval must be a real number, not Hostile"),
            (dict(mode="constant", cval=doubles), TypeError, "cval must be a real number, not array"),
            (dict(mode="constant", cval=text), TypeError, "cval must be a real number, not " + cut_text),
            (dict(size=hostile), TypeError, "size must be an int or a sequence of ints, not Hostile"),
            (dict(size=nones), TypeError, "size must be an int or a sequence of ints; item 0 is NoneType"),
            (dict(size=[3, hostile]), TypeError, "size must be an int or a sequence of ints; item 1 is Hostile"),
            (dict(size=[0] * 10 ** 6), ValueError, "size must be at least 1 on every axis, not " + cut_zeros),
            (dict(origin=hostile), TypeError, "origin must be an int or a sequence of ints, not Hostile"),
            (dict(origin=doubles), TypeError, "origin must be an int or a sequence of ints; item 0 is 0.0"),
            (dict(workers=hostile), TypeError, "workers must be an int (a number of threads, -1 for every core), "
                                               "not Hostile"),
            (dict(workers=doubles), TypeError, "workers must be an int (a number of threads, -1 for every core), "
                                               "not array"),
            (dict(workers=big), ValueError, "workers %s is out of range: it must not be more than %d"
             % (bits, 2 ** 31 - 1)),
            (dict(workers=-big), ValueError, "workers %s is out of range: this machine has %d cores, so it must not "
                                             "be less than %d" % (bits, cores, -cores)),
        ]
        calls = [(lambda kwds: peaks.peak_filter(object(), **dict(dict(size=3), **kwds)), case) for case in cases]
        if np is not None:
            for output, name in [(hostile, "Hostile"), (doubles, "array")]:
                calls.append((lambda kwds: peaks.peak_filter(np.zeros(3), size=3, **kwds),
                              (dict(output=output), TypeError, "output must be None, a dtype or a numpy array of "
                                                               "the input's shape, not " + name)))
        # The road without numpy, where a footprint is a sequence of bools (called directly: with
        # numpy here, an array.array takes the numpy road).
        from talvor.array.peaks import _doubles_road
        for footprint, message in [(hostile, "not Hostile"), (nones, "not of NoneType"), ([1, hostile], "not of Hostile")]:
            calls.append((lambda kwds: _doubles_road.peak_filter(
                array.array("d", [0.0] * 3), (0.0, 1), _arguments.checked(None, kwds["footprint"], "reflect", 0.0, 0, 1),
                None), (dict(footprint=footprint), TypeError, "footprint must be a sequence of bools, " + message)))
        for call, (kwds, expected_type, text) in calls:
            try:
                call(kwds)
            except expected_type as error:
                self.assertEqual(str(error), text)
            else:
                self.fail("%s did not raise %s" % (sorted(kwds), expected_type.__name__))

    def test_size_and_origin_read_once(self):
        # One-shot iterators, as generic_filter takes them: the second read would find them empty.
        values = [0.0, 2.0, 1.0, 3.0, 0.0, 1.0, 0.0, 4.0, 4.0, 2.0]
        data = signal(values)
        for window, expected in [
            (dict(size=(s for s in [3])), expected_flags(values, 3)),
            (dict(size=iter([4]), origin=iter([-2])), expected_flags(values, 4, origin=-2)),
            (dict(footprint=[1, 1, 1, 1, 1], origin=(o for o in [2])), expected_flags(values, 5, origin=2)),
        ]:
            self.assertEqual(list(peaks.peak_filter(data, **window)), expected)

    def test_workers_counted_as_scipy_fft_counts_them(self):
        cores = _arguments.cpu_count()
        if hasattr(os, "cpu_count"):
            self.assertEqual(cores, os.cpu_count())
        counts = [1, 2, 7, -1, -2, -cores, 2 ** 31 - 1]
        expected = [1, 2, 7, cores, cores - 1, 1, 2 ** 31 - 1]
        self.assertEqual([_arguments.checked_workers(w) for w in counts], expected)
        if np is not None:
            self.assertEqual(_arguments.checked_workers(np.int64(-1)), cores)
        if scipy is not None:
            from scipy import fft
            for count, workers in zip(counts, expected):
                with fft.set_workers(count):
                    self.assertEqual(fft.get_workers(), workers, count)
            for count in (0, -cores - 1):
                with self.assertRaises(ValueError):
                    with fft.set_workers(count):
                        pass


class KernelParameters(unittest.TestCase):
    """The kernel reads the numbers the module stored in its block: every road must use those,
    and the kernel's description is those, as the module reads them back."""

    def test_the_stored_numbers_are_used(self):
        # Peaks of value 1 pass a threshold of 0.5 and fail one of 9; a plateau of 2 samples
        # passes fpeak 2 and fails fpeak 0; cval 0.5 makes the first sample a peak, 9 does not.
        values = [0.6, 0.2, 1.0, 0.0, 1.0, 1.0, 1.0, 0.0, 2.0, 2.0, 0.0]
        data = signal(values)
        threshold, fpeak = _arrays.kernel_description(StoredFloat(0.5), StoredInt(2))
        self.assertEqual((type(threshold), type(fpeak)), (float, int))
        if CPYTHON:  # CPython reads a float subclass's number itself; PyPy asks its __float__
            self.assertEqual((threshold, fpeak), (0.5, 2))
            self.assertNotEqual(expected_flags(values, 3, threshold=threshold, fpeak=fpeak),
                                expected_flags(values, 3, threshold=9.0, fpeak=0))
        got = peaks.peak_filter(data, size=3, threshold=StoredFloat(0.5), fpeak=StoredInt(2))
        self.assertEqual(list(got), expected_flags(values, 3, threshold=threshold, fpeak=fpeak))

        # cval is read as the host reads a C double, as the kernel's threshold is
        cval = _arrays.as_double(StoredFloat(0.5))
        self.assertEqual(repr(cval), repr(threshold))
        for given, read in [(StoredFloat(0.5), cval), (StoredInt(1), 1.0)]:
            got = peaks.peak_filter(data, size=3, mode="constant", cval=given, fpeak=0)
            self.assertEqual(list(got), expected_flags(values, 3, mode="constant", cval=read, fpeak=0), given)
        if CPYTHON:
            self.assertNotEqual(expected_flags(values, 3, mode="constant", cval=cval, fpeak=0),
                                expected_flags(values, 3, mode="constant", cval=9.0, fpeak=0))

    @unittest.skipIf(scipy is None, "no scipy on this host")
    def test_peak_callable_pickles_the_stored_numbers(self):
        kernel = peaks.peak_callable(StoredFloat(0.5), StoredInt(2))
        self.assertEqual(kernel.description, _arrays.kernel_description(StoredFloat(0.5), StoredInt(2)))
        self.assertEqual(stored(kernel.function), kernel.description)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            again = pickle.loads(pickle.dumps(kernel, protocol))
            self.assertEqual(stored(again.function), kernel.description)


@unittest.skipIf(scipy is None, "no scipy on this host")
class PeakCallable(unittest.TestCase):
    def test_a_ready_callable_that_pickles_as_its_description(self):
        data = np.random.default_rng(5).integers(0, 3, size=50).astype(np.float64)
        for threshold, fpeak in [(0.0, 1), (0.5, 0), (-INF, 3), (NAN, 2), (1.5, -1), (0.5, 2.9), (-0.0, True)]:
            kernel = peaks.peak_callable(threshold, fpeak=fpeak)
            self.assertIsInstance(kernel, scipy.LowLevelCallable)
            self.assertEqual(kernel.signature, peaks.KERNEL_SIGNATURE)
            by_hand = scipy.LowLevelCallable(_kernels.kernel_peak_function(threshold, fpeak),
                                             signature=peaks.KERNEL_SIGNATURE)
            expected = scipy.ndimage.generic_filter(data, by_hand, size=5)
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                again = pickle.loads(pickle.dumps(kernel, protocol))
                self.assertEqual(repr(again), "peak_callable(threshold=%r, fpeak=%r)" % (float(threshold), int(fpeak)))
                self.assertEqual(scipy.ndimage.generic_filter(data, again, size=5).tobytes(), expected.tobytes())
            self.assertEqual(scipy.ndimage.generic_filter(data, kernel, size=5).tobytes(), expected.tobytes())

    def test_the_modules_own_errors(self):
        self.assertRaises(OverflowError, peaks.peak_callable, 0.0, 2 ** 31)
        self.assertRaises(TypeError, peaks.peak_callable, "high")


def fresh_capsule_run():
    """The pickling races, in a fresh interpreter: two threads make the process's first kernels
    through peak_filter at once and pickle their capsules at once; then every capsule is pickled
    and copied again. Prints what each attempt raised."""
    return r"""
import copy, json, pickle, sys, threading
import talvor.array.peaks as peaks
from talvor.array.peaks import _kernels
try:
    import numpy
    data = numpy.array([0.0, 1.0, 0.0])
except ImportError:
    import array
    data = array.array("d", [0.0, 1.0, 0.0])

class Barrier(object):  # threading.Barrier, which Python 2.7 lacks, for one use
    def __init__(self, parties):
        self.parties, self.arrived, self.condition = parties, 0, threading.Condition()
    def wait(self):
        with self.condition:
            self.arrived += 1
            self.condition.notify_all()
            while self.arrived < self.parties:
                self.condition.wait()

barrier = getattr(threading, "Barrier", Barrier)(2)
raised = []
def race():
    barrier.wait()
    peaks.peak_filter(data, size=3)
    capsule = _kernels.kernel_peak_function(0.5, 1)
    barrier.wait()
    try:
        pickle.dumps(capsule)
    except Exception as error:
        raised.append([type(error).__name__, str(error)])
threads = [threading.Thread(target=race) for _ in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
outcome = {"threads": raised}
capsules = {"kernel": _kernels.kernel_peak_function(), "kernel again": _kernels.kernel_peak_function(1.0, 3)}
try:
    import datetime
    capsules["datetime"] = datetime.datetime_CAPI
except AttributeError:  # a datetime written in Python
    pass
for name, capsule in sorted(capsules.items()):
    for how, attempt in [("pickle", lambda: pickle.dumps(capsule, 2)), ("copy", lambda: copy.copy(capsule)),
                         ("deepcopy", lambda: copy.deepcopy(capsule))]:
        try:
            attempt()
            outcome[name + " " + how] = None
        except Exception as error:
            outcome[name + " " + how] = [type(error).__name__, str(error)]
sys.stdout.write(json.dumps(outcome))
"""


class CapsulesRefusePickling(unittest.TestCase):
    REFUSAL = "cannot pickle a peak kernel's capsule"

    def assert_refused(self, raised, label):
        self.assertEqual(raised[0], "TypeError", (label, raised))
        self.assertIn(self.REFUSAL, raised[1], label)
        self.assertIn("peak_callable(threshold, fpeak)", raised[1], label)

    def test_the_kernels_capsule_names_what_to_ship(self):
        _callable.description(0.5, 2)  # the package's first use puts the refusals in place
        shipped = [_kernels.kernel_peak_function(0.5, fpeak=2)]
        if scipy is not None:  # the capsule that scipy's LowLevelCallable wraps around it
            shipped.append(scipy.LowLevelCallable(shipped[0], signature=peaks.KERNEL_SIGNATURE))
        for item in shipped:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                try:
                    pickle.dumps(item, protocol)
                except TypeError as error:
                    self.assert_refused(["TypeError", str(error)], item)
                else:
                    self.fail("%r pickled" % (item,))

    def test_threads_making_and_pickling_the_first_kernels_at_once(self):
        for _ in range(6):  # a race: a few fresh interpreters
            seen = run_fresh(fresh_capsule_run())
            self.assertEqual(len(seen["threads"]), 2, seen)
            for raised in seen["threads"]:
                self.assert_refused(raised, "a thread")
            for name in ("kernel", "kernel again"):
                for how in ("pickle", "copy", "deepcopy"):
                    self.assert_refused(seen["%s %s" % (name, how)], "%s %s" % (name, how))
            if "datetime pickle" in seen:  # another capsule: the interpreter's own words
                for how in ("pickle", "copy", "deepcopy"):
                    raised = seen["datetime " + how]
                    self.assertEqual(raised[0], "TypeError", (how, raised))
                    self.assertIn("pickle", raised[1])
                    self.assertNotIn("peak", raised[1])
            elif CPYTHON:
                self.fail("CPython's datetime has a capsule")


if __name__ == "__main__":
    unittest.main()
