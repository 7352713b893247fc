"""talvor.array.peaks._arrays: the whole-array filter on the caller's buffers.

Verdicts are checked against a plain statement of the peak rule over windows that this file cuts
out of the data itself, for every mode, window, footprint and origin, on every kind of array the
host has: ctypes arrays (new-style buffers of any shape on every host), array.array('d') (the
old-style buffer on Python 2.7, the new-style one on 3), bytearray and bytes, memoryviews on 3 and
numpy arrays where numpy is there. Then every kind of bad argument with its message, raised before
anything is written, naming the caller's objects by their type; the kernel's parameters read as the
kernel's own module reads them; capsule pointers; an output that shares the input's memory;
the interpreter lock released while the filter runs and a signal that stops it; and the caller's
own code running inside the call. Written in what Python 2.7 and 3 both read."""
import array
import ctypes
import datetime
import gc
import itertools
import math
import os
import signal
import sys
import threading
import time
import unittest

from capsule_probe import as_double, call
from host_support import (HOST, LINE, apply, block_bytes, capsule_pointer, counts_references, host_error,
                          kernel_peak_function, make_capsule, on_this_host, on_this_line, packed)
from peak_rule import source_index, verdict  # noqa: E402  (support/, which host_support puts on the path)
from talvor.array.peaks import _arrays

try:
    import numpy
except ImportError:
    numpy = None

NAN = float("nan")
INF = float("inf")
# The modes by their numbers, the order of the filter's peaks::boundary.
MODES = ("reflect", "mirror", "nearest", "wrap", "constant")
NO_MEMORY = "the window or the filter's scratch cannot be allocated"
REFUSED = "the filter refused the arrays or the window"


# ---- The rule, and the windows cut by hand ----------------------------------------------------

def c_order(index, shape):
    flat = 0
    for i, n in zip(index, shape):
        flat = flat * n + i
    return flat


def expected_verdicts(values, shape, extent, origin, footprint, mode, cval, threshold, fpeak):
    """The verdict of every element, in C order, for values given in C order: each window takes
    the footprint's samples in C order, starting extent // 2 + origin before its element."""
    offsets = [k for k in itertools.product(*[range(e) for e in extent])
               if footprint is None or footprint[c_order(k, extent)]]
    verdicts = []
    for index in itertools.product(*[range(n) for n in shape]):
        window = []
        for offset in offsets:
            source = [source_index(i + k - (e // 2 + o), n, mode)
                      for i, k, e, o, n in zip(index, offset, extent, origin, shape)]
            window.append(cval if None in source else values[c_order(source, shape)])
        verdicts.append(1.0 if verdict(window, threshold, fpeak) else 0.0)
    return verdicts


def product(numbers):
    result = 1
    for n in numbers:
        result *= n
    return result


def levels(count, seed, steps=4):
    """count whole numbers from 0 to steps - 1, as floats, in an order that has plateaus,
    slopes and peaks of every width."""
    state, values = seed, []
    for _ in range(count):
        state = (state * 1103515245 + 12345) % 2 ** 31
        values.append(float((state >> 16) % steps))
    return values


# ---- Arrays of each kind ----------------------------------------------------------------------

# The ctypes element types by buffer format character; PyPy's ctypes has no buffer of long doubles.
C_TYPES = {"?": ctypes.c_bool, "b": ctypes.c_int8, "B": ctypes.c_uint8, "h": ctypes.c_int16,
           "H": ctypes.c_uint16, "i": ctypes.c_int32, "I": ctypes.c_uint32, "q": ctypes.c_int64,
           "Q": ctypes.c_uint64, "f": ctypes.c_float, "d": ctypes.c_double}
if HOST != "PyPy":
    C_TYPES["g"] = ctypes.c_longdouble


def typed(code, values):
    """values as the ctypes element type of code takes them."""
    if code in "fdg":
        return values
    if code == "?":
        return [bool(v) for v in values]
    return [int(v) for v in values]


def ctypes_array(code, shape, values):
    """An N-D ctypes array (a new-style buffer with format, shape and strides on every host)."""
    element = C_TYPES[code]
    kind = element
    for n in reversed(shape):
        kind = kind * n
    made = kind()
    flat = (element * product(shape)).from_address(ctypes.addressof(made))
    flat[:] = typed(code, values)
    return made


def ctypes_values(made, code, count):
    return [float(x) for x in (C_TYPES[code] * count).from_address(ctypes.addressof(made))]


class Kind(object):
    """One kind of array: makes (input, output, read) for doubles of a shape, where read gives
    the output's elements in C order as floats; None where the kind cannot take the shape or
    the values."""

    def __init__(self, name, make, dimensions=None, integers_only=False):
        self.name, self.make, self.dimensions, self.integers_only = name, make, dimensions, integers_only

    def arrays(self, values, shape):
        if self.dimensions is not None and len(shape) not in self.dimensions:
            return None
        if self.integers_only and any(v != v for v in values):
            return None
        return self.make(values, shape)


def in_ctypes(values, shape):
    output = ctypes_array("d", shape, [7.0] * len(values))
    return ctypes_array("d", shape, values), output, lambda: ctypes_values(output, "d", len(values))


def in_doubles(values, shape):
    output = array.array("d", [7.0] * len(values))
    return array.array("d", values), output, lambda: list(output)


def in_bytes(values, shape):
    output = bytearray([7] * len(values))
    return bytes(bytearray(int(v) for v in values)), output, lambda: [float(x) for x in output]


def in_memoryviews(values, shape):
    output = memoryview(array.array("h", [7] * len(values))).cast("B").cast("h", shape)
    made = memoryview(array.array("f", values)).cast("B").cast("f", shape)
    return made, output, lambda: [float(x) for x in output.cast("B").cast("h").tolist()]


def in_numpy_views(values, shape):
    """Views that step over every other element and run backwards on the first axis."""
    big = numpy.zeros([2 * n for n in shape])
    view = big[tuple(slice(None, None, -2 if axis == 0 else 2) for axis in range(len(shape)))]
    view[...] = numpy.array(values).reshape(shape)
    output = numpy.full([2 * n for n in shape], 7, dtype=numpy.float16)[tuple(slice(None, None, 2) for _ in shape)]
    return view, output, lambda: [float(x) for x in output.ravel()]


KINDS = [Kind("ctypes doubles", in_ctypes), Kind("array.array('d')", in_doubles, dimensions=(1,)),
         Kind("bytes into a bytearray", in_bytes, dimensions=(1,), integers_only=True)]
if LINE == 3:
    KINDS.append(Kind("memoryviews of float32 into int16", in_memoryviews))
if numpy is not None:
    KINDS.append(Kind("numpy strided views into float16", in_numpy_views))


def arguments(input, output, parameters, extent, origin=None, footprint=None, mode="reflect", cval=0.0, workers=1):
    """filter()'s arguments by keyword, for the kernel's parameters (threshold, fpeak) and a mode
    by its name, origin 0 on every axis unless given."""
    return dict(input=input, output=output, extent=extent, origin=origin if origin is not None else [0] * len(extent),
                footprint=footprint, mode=MODES.index(mode), cval=cval, threshold=parameters[0],
                fpeak=parameters[1], workers=workers)


def contents(output):
    """The bytes of an output argument, or its repr where it has no buffer."""
    if isinstance(output, array.array):
        return output.tostring() if LINE == 2 else output.tobytes()
    try:
        return memoryview(output).tobytes()
    except TypeError:
        return repr(output)


class Case(unittest.TestCase):
    longMessage = True  # a label adds to the standard message, on 2 as well


def failure(call, *args, **kwds):
    try:
        call(*args, **kwds)
    except Exception as error:
        return error
    raise AssertionError("the call did not fail")


# ---- Verdicts ---------------------------------------------------------------------------------

# (threshold, fpeak) pairs, taken in turn by the cases.
PARAMETERS = [(0.5, 1), (-INF, 0), (NAN, 2), (1.5, -1), (0.0, 2 ** 31 - 1), (-0.0, 1), (2.0, 3)]
WORKERS = [1, 2, 3, 2 ** 31 - 1]


def verdict_cases():
    """(shape, extent, origin, footprint or None, mode, cval): every mode with windows of one
    axis and of several, odd and even, with the least and the greatest origin, footprints with
    holes, and axes shorter than the window."""
    cases = []
    for mode in MODES:
        for size in (1, 2, 3, 4, 5, 8, 9):
            for origin in sorted(set([-(size // 2), 0, (size - 1) // 2])):
                cases.append(((11,), (size,), (origin,), None, mode, 0.5))
        for length in (1, 2, 3):
            cases.append(((length,), (7,), (1,), None, mode, 1.5))
        cases += [
            ((4, 5), (3, 3), (0, 0), None, mode, 2.0),
            ((4, 5), (1, 4), (0, -2), None, mode, 0.5),  # along the last axis
            ((4, 5), (4, 1), (1, 0), None, mode, 0.5),  # along the first axis
            ((4, 5), (3, 3), (-1, 1), [0, 1, 0, 1, 1, 1, 0, 1, 0], mode, 1.0),
            ((5, 3), (2, 6), (0, 2), [1, 0] * 6, mode, 3.0),
            ((3, 3, 4), (2, 3, 2), (-1, 1, 0), [1, 1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1], mode, 0.0),
            ((2, 2), (5, 5), (2, -2), None, mode, 1.0),  # shorter than the window on both axes
        ]
    return cases


class VerdictTests(Case):
    def check(self, values, shape, extent, origin, footprint, mode, cval, threshold, fpeak, workers):
        kernel = (threshold, fpeak)
        expected = expected_verdicts(values, shape, extent, origin, footprint, mode, cval, threshold, fpeak)
        marks = None if footprint is None else bytes(bytearray(footprint))
        for kind in KINDS:
            made = kind.arrays(values, shape)
            if made is None:
                continue
            input, output, read = made
            _arrays.filter(**arguments(input, output, kernel, list(extent), list(origin), marks, mode, cval, workers))
            self.assertEqual(read(), expected, (kind.name, shape, extent, origin, footprint, mode, cval,
                                                threshold, fpeak))

    def test_verdicts_follow_the_rule(self):
        for number, (shape, extent, origin, footprint, mode, cval) in enumerate(verdict_cases()):
            threshold, fpeak = PARAMETERS[number % len(PARAMETERS)]
            values = levels(product(shape), number)
            self.check(values, shape, extent, origin, footprint, mode, cval, threshold, fpeak,
                       WORKERS[number % len(WORKERS)])

    def test_windows_far_longer_than_their_axis(self):
        # On an axis of 2 samples every run of the extension is shorter than 8 pairs or endless, so
        # every window whose sides are 16 samples or more (and wider than the plateaus fpeak admits)
        # has the same verdict: a window of 2^40 + 1 samples, which no memory holds, gives that of 33.
        values = levels(16, 5)
        for mode in MODES:
            for shape, long_window, short_window in [((2, 8), [2 ** 40 + 1, 1], (33, 1)),
                                                     ((8, 2), [1, 2 ** 40 + 1], (1, 33))]:
                expected = expected_verdicts(values, shape, short_window, (0, 0), None, mode, 0.5, 0.0, 1)
                output = ctypes_array("d", shape, [7.0] * 16)
                _arrays.filter(**arguments(ctypes_array("d", shape, values), output, (0.0, 1), long_window,
                                           mode=mode, cval=0.5, workers=2))
                self.assertEqual(ctypes_values(output, "d", 16), expected, (mode, shape))

    def test_nan_samples_and_constants(self):
        # A NaN equals nothing, so it ends a plateau, and fails no ordered test.
        values = [0.0, 1.0, NAN, 1.0, 0.0, 2.0, 2.0, NAN, 3.0, 3.0, 1.0, NAN]
        for mode, cval in [("constant", NAN), ("constant", 5.0), ("reflect", 0.0), ("wrap", 0.0)]:
            for threshold, fpeak in [(0.5, 1), (NAN, 2), (-INF, 0)]:
                self.check(values, (12,), (5,), (0,), None, mode, cval, threshold, fpeak, 2)
                self.check(values, (3, 4), (3, 2), (0, -1), [1, 1, 0, 1, 1, 1], mode, cval, threshold, fpeak, 2)

    def test_every_element_type_in_and_out(self):
        # Read as doubles, written as 1 or +0 of the output's own type.
        values = levels(24, 5, steps=3)
        expected = expected_verdicts(values, (4, 6), (3, 3), (0, 0), None, "mirror", 0.0, 0.5, 1)
        kernel = (0.5, 1)
        for code_in, code_out in itertools.product(sorted(C_TYPES), repeat=2):
            samples = [min(v, 1.0) for v in values] if code_in == "?" else values
            wanted = expected if code_in != "?" else expected_verdicts(samples, (4, 6), (3, 3), (0, 0), None,
                                                                       "mirror", 0.0, 0.5, 1)
            output = ctypes_array(code_out, (4, 6), [2] * 24)
            _arrays.filter(**arguments(ctypes_array(code_in, (4, 6), samples), output, kernel, [3, 3],
                                       mode="mirror"))
            got = ctypes_values(output, code_out, 24)
            self.assertEqual(got, wanted, (code_in, code_out))
            self.assertTrue(all(math.copysign(1.0, x) > 0 for x in got), (code_in, code_out))

    @unittest.skipIf(numpy is None, "numpy is not there")
    def test_numpy_element_types_and_layouts(self):
        kernel = (1.0, 2)
        for dtype in ["float16", "float32", "longdouble", "int8", "uint64", "bool"]:
            data = numpy.array(levels(30, 11)).reshape(5, 6).astype(dtype)
            layouts = [data, numpy.asfortranarray(data), data[::-1, ::-1].copy()[::-1, ::-1],
                       numpy.broadcast_to(data[1:2], (5, 6))]  # C order, Fortran order, backwards, stride 0
            for layout in layouts:
                expected = expected_verdicts([float(x) for x in layout.ravel()], (5, 6), (2, 3), (0, 1), None,
                                             "nearest", 0.0, 1.0, 2)
                output = numpy.full((5, 6), 9, dtype="int32")
                _arrays.filter(**arguments(layout, output, kernel, [2, 3], [0, 1], mode="nearest"))
                self.assertEqual([float(x) for x in output.ravel()], expected, (dtype, layout.strides))


# ---- Bad arguments ----------------------------------------------------------------------------

class Refuses(Exception):
    pass


class BadArgumentTests(Case):
    def setUp(self):
        self.kernel = (0.5, 1)
        self.input = bytearray([0, 1, 3, 1, 0, 2, 2, 0])
        self.output = bytearray([7] * 8)
        self.marks = bytearray([1, 0, 1])

    def good(self, **changes):
        given = arguments(self.input, self.output, self.kernel, [3], footprint=self.marks)
        given.update(changes)
        return given

    def assert_refused(self, changes, error_type, message):
        given = self.good(**changes)
        before = contents(given["output"])
        error = failure(_arrays.filter, **given)
        label = sorted(changes)
        self.assertIs(type(error), error_type, (label, error))
        if message is not None:
            self.assertEqual(str(error), message, label)
        # Nothing written, and every buffer given back (a bytearray with an export cannot grow).
        self.assertEqual(contents(given["output"]), before, label)
        self.assertEqual(self.output, bytearray([7] * 8), label)
        for held in (self.input, self.output, self.marks):
            held.append(0)
            del held[-1]

    def test_refused_arrays(self):
        table = [
            (dict(input=3), TypeError, "input must be an array with the buffer interface, not int"),
            (dict(output=[0.0] * 8), TypeError, "output must be an array with the buffer interface, not list"),
            (dict(output=bytes(bytearray(8))), TypeError, "output must be writable, not read-only"),
            (dict(output=bytearray(5)), ValueError, "output has 5 elements on axis 0 and input 8"),
            (dict(output=ctypes_array("d", (2, 4), [0] * 8)), ValueError, "output has 2 axes and input 1"),
            (dict(input=ctypes.c_double(1.0), output=ctypes.c_double(1.0), extent=[], origin=[]), ValueError,
             "input must have from 1 to 64 axes, not 0"),
            (dict(input=(ctypes.c_char * 8)()), TypeError, "input has the format '<c', which is not a real number's"),
            (dict(input=(ctypes.c_double.__ctype_be__ * 8)()), TypeError,
             "input has the format '>d', which is not a real number's"),
            (dict(output=(ctypes.c_char * 8)()), TypeError,
             "output has the format '<c', which is not a real number's"),
        ]
        if LINE == 2:  # the old-style buffer is taken from exactly an array.array of doubles
            class Doubles(array.array):
                pass
            table += [
                (dict(input=array.array("f", [0.0] * 8)), TypeError, "input is an array.array of typecode 'f': "
                 "without the buffer interface only typecode 'd' is taken"),
                (dict(output=array.array("d", [0.0] * 5)), ValueError, "output has 5 elements on axis 0 and input 8"),
                # PyPy says an array.array has the new-style buffer, then refuses it in its own words.
                (dict(input=Doubles("d", [0.0] * 8)), TypeError, on_this_host(
                    "input must be an array with the buffer interface, not Doubles",
                    "'Doubles' does not have the buffer interface")),
            ]
        else:
            table += [
                (dict(input=memoryview(b"abcdefgh").cast("c")), TypeError,
                 "input has the format 'c', which is not a real number's"),
                (dict(output=memoryview(bytearray(8)).toreadonly()), TypeError, "output must be writable, not read-only"),
            ]
        if numpy is not None:
            table += [
                (dict(input=numpy.zeros(8, complex)), TypeError, "input has the format 'Zd', which is not a real number's"),
                (dict(output=numpy.broadcast_to(numpy.zeros(1), (8,))), TypeError, "output must be writable, not read-only"),
            ]
        for changes, error_type, message in table:
            self.assert_refused(changes, error_type, message)

    def test_refused_windows(self):
        table = [
            (dict(extent=3), TypeError, "extent must be a sequence of ints, one per axis, not int"),
            (dict(extent=[2.5]), TypeError, "extent must be a sequence of ints, one per axis; item 0 is float"),
            (dict(extent="3"), TypeError, "extent must be a sequence of ints, one per axis; item 0 is str"),
            (dict(extent=(n for n in [3])), TypeError, "extent must be a sequence of ints, one per axis, not generator"),
            (dict(extent=[3, 3]), ValueError, "extent has 2 items and input 1 axes"),
            (dict(extent=[1] * 65), ValueError, "extent has 65 items and input 1 axes"),
            (dict(extent=[0], footprint=None), ValueError, "extent must be at least 1 on every axis, not 0"),
            (dict(extent=[-2], footprint=None), ValueError, "extent must be at least 1 on every axis, not -2"),
            (dict(origin=None), TypeError, "origin must be a sequence of ints, one per axis, not NoneType"),
            (dict(origin=[0, 0]), ValueError, "origin has 2 items and input 1 axes"),
            # The window's own bounds are the filter's to check, and the Python layer's to word.
            (dict(origin=[2]), ValueError, REFUSED),
            (dict(extent=[4, 1], origin=[-3, 0], input=ctypes_array("d", (2, 4), [0] * 8),
                  output=ctypes_array("d", (2, 4), [7] * 8), footprint=None), ValueError, REFUSED),
            (dict(extent=[4, 1], origin=[2, 0], input=ctypes_array("d", (2, 4), [0] * 8),
                  output=ctypes_array("d", (2, 4), [7] * 8), footprint=None), ValueError, REFUSED),
            (dict(footprint=3), TypeError, "footprint must be None or an array with the buffer interface, not int"),
            (dict(footprint=b"\x01\x01"), ValueError, "footprint has 2 bytes and the window 3 samples"),
            (dict(footprint=bytearray(3)), ValueError, REFUSED),
            (dict(footprint=ctypes_array("d", (3,), [1, 1, 1])), TypeError,
             "footprint must have the format '?' or 'B', not '<d'"),
            (dict(footprint=(ctypes.c_int8 * 3)()), TypeError, "footprint must have the format '?' or 'B', not '<b'"),
            # Windows that no memory holds: refused before anything is allocated.
            (dict(extent=[2 ** 62], footprint=None), MemoryError, NO_MEMORY),
            (dict(extent=[10 ** 30], footprint=None), MemoryError, NO_MEMORY),
            (dict(extent=[2 ** 62]), ValueError, "footprint has 3 bytes and the window 4611686018427387904 samples"),
            (dict(extent=[2 ** 31, 2 ** 31], origin=[0, 0], input=ctypes_array("d", (2, 4), [0] * 8),
                  output=ctypes_array("d", (2, 4), [7] * 8), footprint=None), MemoryError, NO_MEMORY),
            (dict(extent=[2 ** 40, 2 ** 40], origin=[0, 0], input=ctypes_array("d", (2, 4), [0] * 8),
                  output=ctypes_array("d", (2, 4), [7] * 8), footprint=None), MemoryError,
             "the window has more samples than memory can hold"),
            # Boxes whose offsets would take terabytes, counted by their extents: refused at once.
            (dict(extent=[2 ** 18, 2 ** 18], origin=[0, 0], input=ctypes_array("d", (3, 10), [0] * 30),
                  output=ctypes_array("d", (3, 10), [7] * 30), footprint=None), MemoryError, NO_MEMORY),
            (dict(extent=[2 ** 28, 2 ** 28], origin=[0, 0], input=ctypes_array("d", (3, 10), [0] * 30),
                  output=ctypes_array("d", (3, 10), [7] * 30), footprint=None, workers=4), MemoryError, NO_MEMORY),
        ]
        if LINE == 3:
            table.append((dict(footprint=memoryview(b"\x01\x00\x01\x00\x01\x00")[::2]), ValueError,
                          "footprint must be C-contiguous"))
        for changes, error_type, message in table:
            self.assert_refused(changes, error_type, message)

    def test_empty_arrays_take_any_window_that_can_be_counted(self):
        # An empty array has no window to plan: done at once, however many samples the window has.
        # Empty N-D arrays come from ctypes on 3 only: on 2.7 CPython's have no item size, and
        # PyPy's fail in the host itself.
        shapes = on_this_line([], [((0, 10), [2 ** 28, 2 ** 28]), ((10, 0), [2 ** 31, 2 ** 31]), ((0,), [2 ** 62]),
                                   ((2, 0, 3), [3, 2 ** 20, 2 ** 20])])
        for shape, extent in shapes:
            call = arguments(ctypes_array("d", shape, []), ctypes_array("d", shape, []), self.kernel, extent,
                             workers=4)
            self.assertIsNone(_arrays.filter(**call), shape)
        call = self.good(input=bytearray(), output=bytearray(), extent=[2 ** 62], footprint=None)
        self.assertIsNone(_arrays.filter(**call))

    def test_refused_settings(self):
        table = [
            (dict(mode=5), ValueError, "mode must be from 0 to 4, not 5"),
            (dict(mode=-1), ValueError, "mode must be from 0 to 4, not -1"),
            (dict(mode="reflect"), TypeError, "mode must be an int, not str"),
            (dict(mode=None), TypeError, "mode must be an int, not NoneType"),
            (dict(mode=0.0), TypeError, "mode must be an int, not float"),
            (dict(cval="1.0"), TypeError, str(host_error(as_double, "1.0"))),
            (dict(cval=None), TypeError, str(host_error(as_double, None))),
            (dict(workers=0), ValueError, "workers must be from 1 to 2147483647, not 0"),
            (dict(workers=2 ** 31), ValueError, "workers must be from 1 to 2147483647, not 2147483648"),
            (dict(workers=-2 ** 70), ValueError, "workers must be from 1 to 2147483647, not %d" % -2 ** 63),
            (dict(workers=1.0), TypeError, "workers must be an int, not float"),
            (dict(workers="2"), TypeError, "workers must be an int, not str"),
        ]
        for changes, error_type, message in table:
            self.assert_refused(changes, error_type, message)

    def test_messages_name_objects_by_type(self):
        # An object whose __repr__ raises, and one whose repr would be megabytes, in every argument
        # whose message names an object: each is named by its type, the host's own messages
        # included, and no __repr__ runs.
        class Hostile(object):
            def __repr__(self):
                raise Refuses("from __repr__")

            __str__ = __repr__

        for value in (Hostile(), [0.5] * 10 ** 6):
            name = type(value).__name__
            for argument in ["input", "output", "footprint", "mode", "workers"]:
                error = failure(_arrays.filter, **self.good(**{argument: value}))
                self.assertIs(type(error), TypeError, (argument, name))
                self.assertIn(name, str(error), (argument, name))
                self.assertLess(len(str(error)), 200, (argument, name))
            # The numbers are the host's own conversions, in the host's own words.
            for argument, host_words in [("cval", host_error(as_double, value)),
                                         ("threshold", host_error(as_double, value)),
                                         ("fpeak", failure(kernel_peak_function, 0.5, value))]:
                error = failure(_arrays.filter, **self.good(**{argument: value}))
                self.assertEqual((type(error), str(error)), (type(host_words), str(host_words)), argument)
                self.assertLess(len(str(error)), 200, (argument, name))
            for argument in ["extent", "origin"]:
                error = failure(_arrays.filter, **self.good(**{argument: [value]}))
                self.assertEqual((type(error), str(error)), (TypeError, "%s must be a sequence of ints, one per axis; "
                                                             "item 0 is %s" % (argument, name)))

    def test_binding(self):
        good = self.good()
        order = ["input", "output", "extent", "origin", "footprint", "mode", "cval", "threshold", "fpeak", "workers"]
        positional = [good[name] for name in order]
        _arrays.filter(*positional)
        expected = list(self.output)
        for split in (0, 4, 10):
            self.output[:] = bytearray([7] * 8)
            _arrays.filter(*positional[:split], **dict((name, good[name]) for name in order[split:]))
            self.assertEqual(list(self.output), expected)
        self.output[:] = bytearray([7] * 8)
        for call_with in [lambda: _arrays.filter(*positional[:9]),
                          lambda: _arrays.filter(*positional[:9], mode=0),
                          lambda: _arrays.filter(*positional + [1]),
                          lambda: _arrays.filter(*positional, size=3),
                          lambda: _arrays.filter(*positional[:9], size=3)]:
            error = failure(call_with)
            self.assertIs(type(error), TypeError)
        self.assertIn("workers", str(failure(_arrays.filter, *positional[:9])))

        class NotADict(object):
            def keys(self):
                return ["workers"]

            def __getitem__(self, key):
                return 1

        # Called from C with a mapping that is no dictionary, the call fails as a bad internal
        # call; PyPy makes a dictionary of the mapping before the module runs, and the call runs.
        if HOST == "PyPy":
            call(_arrays.filter, tuple(positional[:9]), NotADict())
            self.assertEqual(list(self.output), expected)
        else:
            error = failure(call, _arrays.filter, tuple(positional[:9]), NotADict())
            self.assertEqual((type(error), str(error)), (SystemError, "bad argument to internal function"))
            self.assertEqual(self.output, bytearray([7] * 8))

    def test_settings_taken(self):
        # Any count of workers a C int holds, bool as the int it is, anything with __index__ as a
        # mode, anything with __float__ as cval.
        class Constant(object):
            def __float__(self):
                return 9.0

        reference = self.good(extent=[3], footprint=None, mode=MODES.index("constant"), cval=9.0)
        _arrays.filter(**reference)
        expected = list(self.output)
        for changes in [dict(workers=True), dict(workers=2 ** 31 - 1), dict(mode=Index(4)), dict(cval=Constant()),
                        dict(origin=[False]),
                        dict(extent=(3,), origin=(0,))]:
            self.output[:] = bytearray([7] * 8)
            given = dict(reference)
            given.update(changes)
            _arrays.filter(**given)
            self.assertEqual(list(self.output), expected, sorted(changes))


class Raises(object):
    """A number whose conversions raise."""

    def __float__(self):
        raise Refuses("from __float__")

    def __int__(self):
        raise Refuses("from __int__")

    def __index__(self):
        raise Refuses("from __index__")


class Returns(object):
    """A number whose __int__ gives what it was made with, and whose __float__ 0.25."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __float__(self):
        return 0.25


class KernelParameterTests(Case):
    """threshold and fpeak as kernel_peak_function reads them into its block: the same numbers,
    and the same errors in the same order, from kernel_description and from filter (there before
    any other argument's)."""

    PAIRS = [(0.5, 2), (-0.0, 0), (NAN, 1), (INF, -1), (-INF, 2 ** 31 - 1), (5e-324, -2 ** 31), (True, False),
             (2, 3.9), (0.5, -3.9), (0.5, bytearray(b"2")), (Returns(0), Returns(7)),
             ("high", 1), (None, "x"), (Raises(), 2), (0.5, Raises()), (0.5, "2"), (0.5, u"2"), (0.5, b"2"),
             (0.5, 2 ** 31), (0.5, -2 ** 31 - 1), (0.5, 2 ** 63), (0.5, None), (0.5, NAN), (0.5, Returns(2.5)),
             (0.5, Returns(2 ** 31))]

    def outcome(self, call, *args, **kwds):
        try:
            return "made", call(*args, **kwds)
        except Exception as error:
            return type(error), str(error)

    def test_read_as_the_kernels_module_reads_them(self):
        good = BadArgumentTests("test_binding")
        good.setUp()
        for threshold, fpeak in self.PAIRS:
            label = (type(threshold).__name__, type(fpeak).__name__)
            made = self.outcome(kernel_peak_function, threshold, fpeak)
            described = self.outcome(_arrays.kernel_description, threshold, fpeak)
            if made[0] != "made":
                self.assertEqual(described, made, label)
                filtered = self.outcome(_arrays.filter, **good.good(threshold=threshold, fpeak=fpeak, mode=Raises()))
                self.assertEqual(filtered, made, label)
                continue
            self.assertEqual(described[0], "made", label)
            numbers = described[1]
            self.assertEqual((type(numbers[0]), type(numbers[1])), (float, int), label)
            self.assertEqual(packed(*numbers), block_bytes(made[1]), label)
            good.output[:] = bytearray([7] * 8)
            _arrays.filter(**good.good(threshold=threshold, fpeak=fpeak))
            by_numbers = bytearray([7] * 8)
            _arrays.filter(**good.good(threshold=numbers[0], fpeak=numbers[1], output=by_numbers))
            self.assertEqual(good.output, by_numbers, label)

    def test_a_number_as_a_double(self):
        for number in [0.5, -0.0, 2, True, Returns(0)]:
            self.assertEqual(repr(_arrays.as_double(number)), repr(_arrays.kernel_description(number, 1)[0]))
        for bad in ["1.0", None, Raises()]:
            self.assertEqual(self.outcome(_arrays.as_double, bad), self.outcome(_arrays.kernel_description, bad, 1))


class CapsulePointerTests(Case):
    def test_the_pointer_of_a_capsule_without_a_name(self):
        kernel = kernel_peak_function(0.5, 1)
        self.assertEqual(_arrays.capsule_pointer(kernel), capsule_pointer(kernel))
        self.assertEqual(_arrays.capsule_pointer(kernel_peak_function(1.0, 3)), capsule_pointer(kernel))
        self.assertEqual(_arrays.capsule_pointer(make_capsule(12345)), 12345)
        self.assertIsNone(_arrays.capsule_pointer(make_capsule(capsule_pointer(kernel), "named")))
        if hasattr(datetime, "datetime_CAPI"):
            self.assertIsNone(_arrays.capsule_pointer(datetime.datetime_CAPI))
        for other in [3, None, Raises()]:
            error = failure(_arrays.capsule_pointer, other)
            self.assertEqual((type(error), str(error)),
                             (TypeError, "capsule_pointer() takes a capsule, not %s" % type(other).__name__))


# ---- Shared memory ----------------------------------------------------------------------------

class SharedMemoryTests(Case):
    """An output that is the input, or overlaps it, gets the result of a separate output."""

    def setUp(self):
        self.values = levels(40, 3)
        self.call = dict(extent=[5], origin=[1], footprint=None, mode=MODES.index("reflect"), cval=0.0, threshold=0.5,
                         fpeak=1, workers=3)

    def separate(self, values):
        output = array.array("d", [7.0] * len(values))
        _arrays.filter(input=array.array("d", values), output=output, **self.call)
        return list(output)

    def test_output_is_input(self):
        expected = self.separate(self.values)
        doubles = array.array("d", self.values)
        levels_in_bytes = bytearray(int(v) for v in self.values)
        shaped = ctypes_array("d", (4, 10), self.values)
        _arrays.filter(input=doubles, output=doubles, **self.call)
        _arrays.filter(input=levels_in_bytes, output=levels_in_bytes, **self.call)
        self.assertEqual(list(doubles), expected)
        self.assertEqual([float(x) for x in levels_in_bytes], expected)
        call = dict(self.call, extent=[3, 3], origin=[0, 0])
        output = ctypes_array("d", (4, 10), [7] * 40)
        _arrays.filter(input=ctypes_array("d", (4, 10), self.values), output=output, **call)
        _arrays.filter(input=shaped, output=shaped, **call)
        self.assertEqual(ctypes_values(shaped, "d", 40), ctypes_values(output, "d", 40))

    @unittest.skipIf(LINE == 2, "memoryviews of doubles are Python 3's")
    def test_overlapping_views(self):
        memory = memoryview(array.array("d", self.values + [7.0]))
        _arrays.filter(input=memory[:-1], output=memory[1:], **self.call)
        self.assertEqual(memory[1:].tolist(), self.separate(self.values))
        memory = memoryview(array.array("d", self.values))
        _arrays.filter(input=memory, output=memory[::-1], **self.call)
        self.assertEqual(memory[::-1].tolist(), self.separate(self.values))


# ---- The interpreter lock and signals ---------------------------------------------------------

WINDOW = 4001


def long_call(seconds, kind):
    """filter()'s arguments for a call that runs for about `seconds` on one worker, with input and
    output of a kind ("bytes": bytearrays, "doubles": array.array('d')), found by timing shorter
    calls here. The samples are one plateau and fpeak admits any width, so that every window is
    walked through and is a peak; the footprint leaves one sample out, so that every window is
    gathered."""
    marks = bytearray([1] * WINDOW)
    marks[-1] = 0

    def arguments_for(count):
        if kind == "bytes":
            made = bytearray(count), bytearray(count)
        else:
            made = array.array("d", [0.0]) * count, array.array("d", [7.0]) * count
        return dict(input=made[0], output=made[1], extent=[WINDOW], origin=[0], footprint=bytes(marks),
                    mode=MODES.index("reflect"), cval=0.0, threshold=0.0, fpeak=2 ** 31 - 1, workers=1)

    # The rate of a trial of a quarter of a second or more; it counts the call's fixed costs
    # as well, so a longer call takes no less than its share.
    trial = 5000
    while True:
        call = arguments_for(trial)
        start = time.time()
        _arrays.filter(**call)
        spent = time.time() - start
        if spent >= 0.25:
            return arguments_for(int(trial / spent * seconds) + 1)
        trial *= 2


# The kinds of array that take each road: the new-style buffer everywhere; on 2 the old-style one
# of array.array('d') too, with the interpreter lock held.
ROADS = ["bytes"] + on_this_line(["doubles"], [])


class Alarm(object):
    """For a with block: calls handler from a SIGALRM handler after `after` seconds, with the
    SIGINT handler that raises KeyboardInterrupt; puts both handlers back afterwards."""

    def __init__(self, after, handler):
        self.after, self.handler = after, handler

    def __enter__(self):
        self.saved = signal.signal(signal.SIGALRM, lambda number, frame: self.handler())
        self.saved_interrupt = signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, self.after)
        return self

    def __exit__(self, *exc_info):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.saved)
        signal.signal(signal.SIGINT, self.saved_interrupt)


def interrupt():
    os.kill(os.getpid(), signal.SIGINT)


class LockAndSignalTests(Case):
    def test_ctrl_c_stops_a_long_call(self):
        for kind in ROADS:
            call = long_call(20.0, kind)
            with Alarm(0.2, interrupt):
                start = time.time()
                self.assertRaises(KeyboardInterrupt, _arrays.filter, **call)
                stopped_after = time.time() - start
            self.assertLess(stopped_after, 1.2, kind)
            # The module is left as it was: the next call runs to its end.
            short = dict(call, input=call["input"][:9000], output=call["output"][:9000], footprint=None, extent=[5])
            _arrays.filter(**short)
            self.assertEqual(list(short["output"]), expected_verdicts(
                [float(v) for v in short["input"]], (9000,), (5,), (0,), None, "reflect", 0.0, 0.0, 2 ** 31 - 1), kind)

    def test_ctrl_c_stops_many_short_lines_under_a_long_window(self):
        # Each line is one element whose window reads 3 * 2^20 samples: the pieces are lines, not
        # all 4096 of them at once.
        shape = (4096, 1)
        call = arguments(ctypes_array("d", shape, [0.0] * 4096), ctypes_array("d", shape, [7.0] * 4096),
                         (0.0, 1), [3, 2 ** 20])
        with Alarm(0.2, interrupt):
            start = time.time()
            self.assertRaises(KeyboardInterrupt, _arrays.filter, **call)
            stopped_after = time.time() - start
        self.assertLess(stopped_after, 1.2)

    def test_another_thread_runs_during_a_long_call(self):
        call = long_call(1.0, "bytes")
        stamps, running = [], [True]

        def tick():
            while running[0]:
                stamps.append(time.time())
                time.sleep(0.001)

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            time.sleep(0.05)
            start = time.time()
            _arrays.filter(**call)
            end = time.time()
        finally:
            running[0] = False
            ticker.join()
        self.assertGreater(end - start, 0.4)
        # Ticks in the middle of the call could only happen while the call had let the lock go.
        during = [t for t in stamps if start + 0.1 < t < end - 0.1]
        self.assertGreater(len(during), 20, (end - start, len(stamps)))

    def test_a_handler_that_changes_nothing_lets_the_call_end(self):
        # Several workers, so that on the old-style road they wait between pieces at every poll.
        for kind in ROADS:
            call = dict(long_call(0.6, kind), workers=4)
            with Alarm(0.05, lambda: sum(call["input"][:100])):
                _arrays.filter(**call)
            self.assertTrue(list(call["output"]) == [1] * len(call["output"]), kind)

    @unittest.skipIf(LINE == 3, "array.array has no old-style buffer of its own on 3")
    def test_old_style_arrays_resized_by_a_signal_handler(self):
        # The filter reads and writes an old-style array where it lies, and no worker touches it
        # while a handler runs: a handler that resizes one stops the call with an error naming it
        # (the input first), the output partly written, and the arrays as the handler left them.
        def shrink_to(count):
            return lambda doubles: doubles.__delitem__(slice(count, None))

        def grow_by(count):
            return lambda doubles: doubles.extend(array.array("d", [8.0]) * count)

        cases = [  # (what the handler does, to which array, output is input, its length then)
            ("empties the input", shrink_to(0), "input", False, lambda n: 0),
            ("grows the input", grow_by(3), "input", False, lambda n: n + 3),
            ("grows the output", grow_by(1), "output", False, lambda n: n + 1),
            ("halves the output", shrink_to(9000), "output", False, lambda n: 9000),
            ("empties the input, which is the output", shrink_to(0), "input", True, lambda n: 0),
            ("grows the input, which is the output", grow_by(2), "input", True, lambda n: n + 2),
        ]
        for workers in (1, 4):
            made = long_call(2.0, "doubles")
            length = len(made["input"])
            for label, change, name, shared, length_then in cases:
                label = "%s, %d workers" % (label, workers)
                call = dict(made, input=array.array("d", made["input"]), workers=workers)
                call["output"] = call["input"] if shared else array.array("d", [7.0]) * length
                unwritten = 0.0 if shared else 7.0
                with Alarm(0.1, lambda: change(call[name])):
                    error = failure(_arrays.filter, **call)
                self.assertEqual((type(error), str(error)),
                                 (RuntimeError, name + " changed size during the call; the output is partly written"),
                                 label)
                changed, output = call[name], call["output"]
                self.assertEqual(len(changed), length_then(length), label)
                self.assertTrue(changed[length:] == array.array("d", [8.0]) * (len(changed) - length), label)
                # Verdicts where the filter reached before the change, the output as it was after.
                self.assertTrue(set(output[:length]) <= set([1.0, unwritten]), label)
                if len(output) == length:
                    self.assertEqual(set(output), set([1.0, unwritten]), label)

    @unittest.skipIf(LINE == 3, "array.array has no old-style buffer of its own on 3")
    def test_old_style_input_resized_before_the_run(self):
        # The output's look-up of the array type may run the caller's code after the input was
        # taken: a resized input is found before anything is written.
        import types

        class Hostile(types.ModuleType):
            looked_up = 0

            @property
            def array(self):
                Hostile.looked_up += 1
                if Hostile.looked_up == 2:
                    del doubles[:]
                return saved.array

        doubles, output = array.array("d", levels(40, 3)), array.array("d", [7.0] * 40)
        saved = sys.modules["array"]
        sys.modules["array"] = Hostile("array")
        try:
            error = failure(_arrays.filter, doubles, output, [5], [0], None, MODES.index("reflect"), 0.0, 0.5, 1, 2)
        finally:
            sys.modules["array"] = saved
        self.assertEqual((type(error), str(error), len(doubles), list(output)),
                         (RuntimeError, "input changed size during the call; nothing was written to the output", 0,
                          [7.0] * 40))


# ---- The caller's own code inside the call ----------------------------------------------------

class Index(object):
    """An int whose __index__ runs an action first."""

    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __index__(self):
        if self.action:
            self.action()
        return self.value


class HostileCallerTests(Case):
    def setUp(self):
        self.values = levels(16, 7)
        self.expected = expected_verdicts(self.values, (16,), (5,), (1,), None, "wrap", 0.0, 0.5, 1)

    def call(self, extent, origin):
        output = array.array("d", [7.0] * 16)
        _arrays.filter(array.array("d", self.values), output, extent, origin, None, MODES.index("wrap"), 0.0, 0.5, 1,
                       2)
        return list(output)

    def test_index_that_empties_the_sequences(self):
        extent, origin = [], []
        extent.append(Index(5, lambda: extent.__delitem__(slice(None))))
        origin.append(Index(1, lambda: origin.__delitem__(slice(None))))
        self.assertEqual(self.call(extent, origin), self.expected)

    def test_index_that_empties_the_callers_dictionary(self):
        # Every argument is held only by the dictionary that the code empties, which the host
        # hands over as it is on 2. The input records, when it ends, what the output held then:
        # an end before the output is written would show there.
        output, seen = array.array("d", [7.0] * 16), []

        class Input(bytearray):
            def __del__(self):
                seen.append(list(output))

        kwds = dict(input=Input(int(v) for v in self.values), output=output, origin=[1], footprint=None,
                    mode=MODES.index("wrap"), cval=0.0, threshold=0.5, fpeak=1, workers=2)
        kwds["extent"] = [Index(5, kwds.clear)]
        apply(_arrays.filter, (), kwds)
        gc.collect()
        self.assertEqual(list(output), self.expected)
        self.assertEqual(seen, [self.expected])

    def test_index_that_fails(self):
        def fails():
            raise Refuses("from __index__")
        error = failure(self.call, [Index(5, fails)], [1])
        self.assertEqual((type(error), str(error)), (Refuses, "from __index__"))

        class NotAnInt(object):
            def __index__(self):
                return "5"
        error = failure(self.call, [5], [NotAnInt()])
        self.assertIs(type(error), TypeError)

    @counts_references
    def test_calls_keep_no_references(self):
        input, output = array.array("d", self.values), array.array("d", [0.0] * 16)
        extent, origin, threshold = [5], [Index(1)], 0.5
        marks, mode, cval = bytearray([1, 1, 0, 1, 1]), Index(3), 0.25
        held = [input, output, threshold, extent, origin, origin[0], marks, mode, cval]
        before = [sys.getrefcount(x) for x in held]
        for footprint, workers in [(marks, 2), (None, 1), (marks, 0), (bytearray(5), 1)]:
            try:
                _arrays.filter(input, output, extent, origin, footprint, mode, cval, threshold, 1, workers)
            except ValueError:
                pass
        self.assertEqual([sys.getrefcount(x) for x in held], before)


if __name__ == "__main__":
    unittest.main()
