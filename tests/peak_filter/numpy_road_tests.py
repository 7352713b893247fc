"""peak_filter on numpy arrays (the native road) against scipy.ndimage.generic_filter with the
module's capsule, bit for bit.

Usage: python3 numpy_road_tests.py [unittest arguments]

Over tables of windows (sizes odd and even, per axis, footprints with holes and rings in 1, 2 and
3 axes, origins at both limits), modes (the constant with NaN and numbers), kernel parameters,
every real dtype, views of any strides, output arrays and dtypes of every kind, axes shorter than
the window and of one sample, empty arrays, and output sharing memory with the input; every call
made with 1, 2, 4 and every core's worth of workers. Where generic_filter is unsound (see
reference()), those cells are compared with a plain statement of the rule instead. And every bad
argument refused before anything is written.
"""
import os
import sys
import unittest

import numpy as np
import scipy
import scipy.ndimage

from talvor.array.peaks import KERNEL_SIGNATURE, _kernels, peak_filter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import plain_rule  # noqa: E402

NAN = float("nan")
INF = float("inf")

MODES = [("reflect", 0.0), ("mirror", 0.0), ("nearest", 0.0), ("wrap", 0.0), ("constant", NAN),
         ("constant", 1.0), ("constant", -0.0), ("constant", -INF)]
PARAMETERS = [(0.0, 1), (0.5, 0), (-INF, 3), (NAN, 2), (1.5, -1)]
WORKERS = (1, 2, 4, -1)

# generic_filter cannot read these; peak_filter reads them as their doubles.
WIDE_AND_NARROW_FLOATS = (np.float16, np.longdouble)
REAL_DTYPES = (bool, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.float16,
               np.float32, np.float64, np.longdouble)


def window_of(ndim, size=None, footprint=None, origin=0):
    """(extent, origin, footprint) as peak_filter's arguments describe them, one per axis."""
    if footprint is not None:
        footprint = np.asarray(footprint, dtype=bool)
        extent = footprint.shape
    else:
        extent = tuple(size) if np.ndim(size) else (size,) * ndim
    origin = tuple(origin) if np.ndim(origin) else (origin,) * ndim
    return tuple(int(e) for e in extent), tuple(int(o) for o in origin), footprint


def unsound_cells(shape, extent, origin, mode):
    """Where generic_filter (scipy 1.10.1, measured) does not give the mode's extension: in mode
    "reflect", a cell whose window starts 4 * L or more samples before the axis (L its length,
    from 2 on) gets samples from memory before the array (values such as 2.4e-322 show up in its
    window). Only the plain statement of the rule tells what such a cell must be."""
    cells = np.zeros(shape, bool)
    if mode != "reflect":
        return cells
    for axis, (length, e, o) in enumerate(zip(shape, extent, origin)):
        if length > 1:
            starts = np.arange(length) - e // 2 - o
            cells |= (starts <= -4 * length).reshape([-1 if a == axis else 1 for a in range(len(shape))])
    return cells


def capsule_callable(threshold, fpeak):
    return scipy.LowLevelCallable(_kernels.kernel_peak_function(threshold, fpeak), signature=KERNEL_SIGNATURE)


def reference(data, threshold=0.0, fpeak=1, size=None, footprint=None, mode="reflect", cval=0.0, origin=0):
    """What generic_filter with the module's capsule gives, in a new array of the input's dtype,
    and the number of cells that the plain statement of the rule decided. generic_filter cannot
    read float16 and longdouble: they go to it as float64. It gets a C-contiguous copy of the
    input: given an array broadcast along every axis (all strides 0) it reads samples that are not
    there (measured on scipy 1.10.1). And where it reads outside the array (unsound_cells), the
    plain statement decides."""
    data = np.asarray(data)
    readable = np.ascontiguousarray(data, np.float64 if data.dtype.type in WIDE_AND_NARROW_FLOATS else None)
    expected = scipy.ndimage.generic_filter(readable, capsule_callable(threshold, fpeak), size=size,
                                            footprint=footprint, mode=mode, cval=cval, origin=origin)
    expected = expected.astype(data.dtype.newbyteorder("="))
    extent, origins, fp = window_of(data.ndim, size, footprint, origin)
    cells = unsound_cells(data.shape, extent, origins, mode)
    if cells.any():
        values = data.astype(np.float64).ravel().tolist()
        taken = plain_rule.offsets(extent, None if fp is None else fp.ravel().tolist())
        stored_fpeak = int(fpeak)
        for element in zip(*np.nonzero(cells)):
            window = plain_rule.window_at(values, data.shape, element, extent, origins, taken, mode, float(cval))
            expected[element] = plain_rule.verdict(window, threshold, stored_fpeak)
    return expected, int(cells.sum())


def bits(array):
    """The array's numbers as bytes: a longdouble's by way of float64, which holds 0, 1 and the
    sign of 0 exactly (its padding bytes hold whatever the memory held), objects by their repr."""
    if array.dtype.kind == "O":
        return repr(array.tolist())
    return (array.astype(np.float64) if array.dtype.type is np.longdouble else array).tobytes()


class Comparison(object):
    def check(self, data, label, threshold=0.0, fpeak=1, workers=WORKERS, **window):
        """peak_filter against reference() for each count of workers; returns the result."""
        expected, _ = reference(data, threshold, fpeak, **window)
        for count in workers:
            got = peak_filter(data, threshold=threshold, fpeak=fpeak, workers=count, **window)
            self.assertEqual((got.dtype, got.shape), (expected.dtype, expected.shape), label)
            self.assertEqual(bits(got), bits(expected),
                             "%s, threshold %r, fpeak %r, workers %d:\n%r\nexpected:\n%r"
                             % (label, threshold, fpeak, count, got, expected))
        return expected


def make_data(kind, shape, rng):
    if kind == "ties":  # small integers: plateaus and tied slopes everywhere
        return rng.integers(0, 3, size=shape).astype(np.float64)
    if kind == "normal":
        return rng.normal(size=shape)
    if kind == "specials":
        return rng.choice(np.array([0.0, -0.0, 1.0, 2.0, NAN, INF, -INF]), size=shape)
    raise ValueError(kind)


RING = [[1, 1, 1, 1, 1], [1, 0, 0, 0, 1], [1, 0, 0, 0, 1], [1, 0, 0, 0, 1], [1, 1, 1, 1, 1]]
CUBE_WITH_HOLES = np.ones((3, 3, 3), bool)
CUBE_WITH_HOLES[1, 1, 1] = CUBE_WITH_HOLES[0, 2, 1] = CUBE_WITH_HOLES[2, :, 0] = False


def unaligned(array):
    """A copy of the array one byte past an aligned address, as arrays unpickled from a stream
    (dask.distributed's) may be."""
    raw = np.zeros(array.nbytes + 1, np.uint8)
    copy = raw[1:].view(array.dtype).reshape(array.shape)
    copy[...] = array
    assert not copy.flags.aligned
    return copy


class SameAsGenericFilter(unittest.TestCase, Comparison):
    def test_windows_modes_and_parameters(self):
        rng = np.random.default_rng(20261219)
        # (shape, window arguments): sizes odd and even, per axis, footprints with holes, rings
        # and all-False edges, origins at both limits, windows longer than the array
        windows = [
            ((40,), dict(size=1)), ((40,), dict(size=2)), ((40,), dict(size=5)), ((40,), dict(size=8, origin=-4)),
            ((40,), dict(size=8, origin=3)), ((7,), dict(size=13)), ((40,), dict(footprint=[1, 0, 1, 1])),
            ((40,), dict(footprint=[1, 0, 0, 0, 0, 1], origin=2)),
            ((9, 11), dict(size=3)), ((9, 11), dict(size=(2, 4), origin=(-1, 1))),
            ((9, 11), dict(footprint=[[0, 1, 0], [1, 1, 1], [0, 1, 0]])),
            ((9, 11), dict(footprint=[[0, 0, 0, 0], [0, 1, 1, 0], [0, 0, 1, 0]], origin=(-1, 1))),
            ((9, 11), dict(footprint=RING)), ((9, 11), dict(footprint=RING, origin=(2, -2))),
            ((4, 5, 6), dict(size=(3, 2, 3))), ((4, 5, 6), dict(footprint=CUBE_WITH_HOLES, origin=(1, 0, -1))),
            ((3, 2, 5), dict(size=(7, 5, 2))),
        ]
        verdicts = set()
        number = 0
        for kind in ("ties", "normal", "specials"):
            for shape, window in windows:
                data = make_data(kind, shape, rng)
                for mode, cval in MODES:
                    for threshold, fpeak in PARAMETERS:
                        count = WORKERS[number % len(WORKERS)]
                        number += 1
                        verdicts.update(np.unique(self.check(
                            data, "%s %r %r %s %r" % (kind, shape, window, mode, cval), threshold, fpeak,
                            workers=(count,), mode=mode, cval=cval, **window)).tolist())
        self.assertEqual(verdicts, {0.0, 1.0})

    def test_every_real_dtype(self):
        rng = np.random.default_rng(7)
        ties = make_data("ties", (6, 7), rng)
        for dtype in REAL_DTYPES:
            info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
            data = ties.astype(dtype)
            if info is not None:  # the extremes too, which doubles do not all hold exactly
                data[0, :3] = [info.min, info.max, info.max - 1]
                data[3, 2:4] = info.max
            for mode, cval in MODES[::2] + [("constant", 1.5)]:
                self.check(data, "%s %s" % (np.dtype(dtype), mode), mode=mode, cval=cval, size=(3, 4))
        for dtype in (np.float16, np.float32, np.float64, np.longdouble):
            self.check(make_data("specials", (40,), rng).astype(dtype), "specials as %s" % np.dtype(dtype), size=5)
        # other byte orders: converted first, the result in the native order, as generic_filter's
        for dtype in (">f8", "<f8", ">f4", ">i2", ">u4", ">i8", ">f2", "=f8", "|b1"):
            swapped = ties.astype(dtype)
            self.check(swapped, "byte order %s" % dtype, size=3, mode="wrap")
            self.assertEqual(peak_filter(swapped, size=3).dtype, np.dtype(dtype).newbyteorder("="))

    def test_small_dtypes_on_long_rows_either_way(self):
        # Rows of several words of windows, read forwards and backwards: the strips and the line
        # road's pieces convert such samples several at a time, and read a backward row forwards.
        rng = np.random.default_rng(13)
        cross = [[0, 1, 0], [1, 1, 1], [0, 1, 0]]
        for number, dtype in enumerate((bool, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.float32)):
            floats = np.dtype(dtype).kind == "f"
            block = make_data("specials" if floats else "ties", (4, 5, 150), rng).astype(dtype)
            if np.dtype(dtype).kind in "iu":
                info = np.iinfo(dtype)
                block[:, :, 40:43] = [info.min, info.max, info.max - 1]
            for label, data in (("rows", block[0]), ("backward rows", block[0, :, ::-1]),
                                ("both axes backward", block[0, ::-1, ::-1]), ("a backward volume", block[:, :, ::-1])):
                mode, cval = MODES[number % len(MODES)]
                threshold, fpeak = PARAMETERS[number % len(PARAMETERS)]
                label = "%s as %s, %s" % (label, np.dtype(dtype), mode)
                self.check(data, label, threshold, fpeak, workers=(1, 3), mode=mode, cval=cval, size=3)
                if data.ndim == 2:
                    self.check(data, label, threshold, fpeak, workers=(1,), mode=mode, cval=cval, footprint=cross)
                    self.check(data, label, threshold, fpeak, workers=(1,), mode=mode, cval=cval, size=(1, 6),
                               origin=(0, -1))

    def test_views_of_any_strides(self):
        rng = np.random.default_rng(11)
        block = make_data("ties", (8, 9, 10), rng)
        row = make_data("ties", (9,), rng)
        views = [
            ("reversed", block[::-1, :, ::-2]),
            ("transposed", block.transpose(2, 0, 1)),
            ("sliced", block[1::3, 2:7, ::4]),
            ("a column", block[:, 3, 5]),
            ("broadcast rows", np.broadcast_to(row, (6, 9))),
            ("broadcast every axis", np.broadcast_to(np.float64(2.0), (3, 4))),
            ("Fortran order", np.asfortranarray(block[0])),
            ("unaligned", unaligned(block[0])),
            ("unaligned, one axis", unaligned(make_data("ties", (300,), rng))),
            ("unaligned float32", unaligned(block[1].astype(np.float32))),
            ("unaligned int64", unaligned(make_data("ties", (200,), rng).astype(np.int64))),
        ]
        for label, data in views:
            for mode, cval in MODES[:5]:
                self.check(data, label, mode=mode, cval=cval, size=3)
                self.check(data, label, mode=mode, cval=cval, size=2, origin=-1, workers=(2,))
                self.check(data, label, mode=mode, cval=cval, size=1, workers=(1,))

    def test_random_windows_on_random_views(self):
        # Random footprints (holes, a single sample off the middle, none along the rows, lines along
        # any axis) on random views: which road a window takes, and how it walks the array, depend
        # on the window, the strides and the lengths.
        rng = np.random.default_rng(5)
        for number in range(300):
            ndim = (1, 2, 3, 3)[number % 4]
            data = make_data(("ties", "normal", "specials")[number % 3], tuple(rng.integers(1, 13 if ndim == 3 else 40,
                                                                                           size=ndim)), rng)
            if rng.random() < 0.5:
                data = data[tuple(slice(None, None, int(rng.choice([-2, -1, 1, 2]))) for _ in range(ndim))]
            if ndim > 1 and rng.random() < 0.3:
                data = data.transpose(rng.permutation(ndim))
            extent = [int(e) for e in rng.integers(1, 5, size=ndim)]
            if rng.random() < 0.4:  # nothing along the rows: short rows run on as one stretch
                extent[-1] = 1
            elif rng.random() < 0.5:  # a line along one axis, every sample or with holes
                extent = [1] * ndim
                extent[int(rng.integers(ndim))] = int(rng.integers(1, 12))
            footprint = rng.random(extent) < rng.uniform(0.2, 1.2)
            footprint.flat[int(rng.integers(footprint.size))] = True
            origin = [int(rng.integers(-(e // 2), (e - 1) // 2 + 1)) for e in extent]
            mode, cval = MODES[int(rng.integers(len(MODES)))]
            threshold, fpeak = PARAMETERS[int(rng.integers(len(PARAMETERS)))]
            self.check(data, "random case %d: %r, strides %r, footprint %r, origin %r, %s"
                       % (number, data.shape, data.strides, footprint.tolist(), origin, mode),
                       threshold, fpeak, workers=(WORKERS[number % len(WORKERS)],), mode=mode, cval=cval,
                       footprint=footprint, origin=origin)

    def test_inputs_and_window_arguments(self):
        rng = np.random.default_rng(1219)
        ties = make_data("ties", (30,), rng)
        cases = [
            ("list", ties.tolist(), dict(size=5)),
            ("numpy scalars", ties, dict(size=np.int64(3), cval=np.float32(2.0), origin=np.int8(-1))),
            ("a list of sizes", make_data("ties", (5, 6), rng), dict(size=[3, 2], origin=[1, 0])),
            ("a footprint of ints", ties, dict(footprint=[2, 0, -1])),
        ]
        for label, data, window in cases:
            self.check(data, label, mode="constant", **window)

    def test_axes_shorter_than_the_window(self):
        # Every mode extends a short axis again and again; an axis of one sample; empty arrays.
        rng = np.random.default_rng(19)
        unsound = 0
        for shape in [(1,), (2,), (3,), (5,), (2, 3), (1, 4), (3, 1, 2), (0,), (0, 3), (4, 0)]:
            data = make_data("ties", shape, rng)
            data.flat[::2] = np.arange(len(data.flat[::2]))
            for size in (1, 2, 3, 4, 7, 10, 17, 30):
                for origin in sorted({-(size // 2), 0, (size - 1) // 2}):
                    for mode, cval in MODES[:6]:
                        window = dict(size=size, origin=origin, mode=mode, cval=cval)
                        unsound += reference(data, **window)[1]
                        self.check(data, "%r %r" % (shape, window), workers=(1, 3), **window)
                if len(shape) > 1:
                    self.check(data, "%r size %d by axis" % (shape, size), size=(size,) + (2,) * (len(shape) - 1))
        self.assertGreater(unsound, 0)  # cells the plain rule decided

    def test_workers_give_the_same_bits(self):
        rng = np.random.default_rng(23)
        for shape, window in [((5000,), dict(size=7)), ((97, 101), dict(size=(3, 4))),
                              ((20, 21, 22), dict(footprint=CUBE_WITH_HOLES))]:
            data = make_data("ties", shape, rng)
            for mode, cval in MODES[:5]:
                results = [peak_filter(data, mode=mode, cval=cval, workers=count, **window).tobytes()
                           for count in (1, 2, 3, 4, 8, -1)]
                self.assertEqual(len(set(results)), 1, (shape, mode))
            self.check(data, "%r" % (shape,), **window)


OUTPUT_DTYPES = REAL_DTYPES + (">f8", ">i4", ">u2", ">f2", np.complex64, np.complex128, object, "U4", "M8[s]")


class Outputs(unittest.TestCase):
    def test_output_arrays_and_dtypes_of_any_kind(self):
        rng = np.random.default_rng(31)
        data = make_data("ties", (7, 8), rng)
        expected, _ = reference(data, size=3, mode="mirror")
        for dtype in OUTPUT_DTYPES:
            wanted = expected.astype(dtype)
            # output as a dtype: a new array of it
            for given in (dtype, np.dtype(dtype), np.dtype(dtype).str):
                got = peak_filter(data, size=3, mode="mirror", output=given)
                self.assertEqual((got.dtype, bits(got)), (wanted.dtype, bits(wanted)), given)
            # output as an array, also as a view of a bigger one: written in place and returned
            for output in (np.full(data.shape, 7, dtype), np.full((9, 16), 7, dtype)[1:8, ::-2]):
                self.assertIs(peak_filter(data, size=3, mode="mirror", output=output), output)
                self.assertEqual(output.tolist(), wanted.tolist(), dtype)
            if np.dtype(dtype).kind in "biuf" and np.dtype(dtype).type not in WIDE_AND_NARROW_FLOATS:
                # a dtype generic_filter writes too: the same bits as its own output
                by_hand = np.zeros(data.shape, dtype)
                scipy.ndimage.generic_filter(data, capsule_callable(0.0, 1), size=3, mode="mirror", output=by_hand)
                self.assertEqual(peak_filter(data, size=3, mode="mirror", output=dtype).tobytes(), by_hand.tobytes())

    def test_output_sharing_memory_with_the_input(self):
        # The result is what it would be had the input been read whole first.
        rng = np.random.default_rng(37)
        for mode, cval in MODES[:5]:
            window = dict(size=5, mode=mode, cval=cval)
            base = make_data("ties", (40,), rng)
            data = base.copy()
            self.assertIs(peak_filter(data, output=data, **window), data)
            self.assertEqual(data.tobytes(), reference(base, **window)[0].tobytes(), mode)

            cases = [
                ("shifted", lambda b: (b[0:30], b[3:33])),
                ("shifted back", lambda b: (b[5:35], b[0:30])),
                ("reversed", lambda b: (b, b[::-1])),
                ("every other", lambda b: (b[0:40:2], b[10:30])),
                ("transposed", lambda b: (b[:36].reshape(6, 6), b[:36].reshape(6, 6).T)),
                ("as int64", lambda b: (b, b.view(np.int64))),  # other dtype, same bytes
                ("as float32 pairs", lambda b: (b[:20], b.view(np.float32)[10:30])),
            ]
            for label, make in cases:
                shared = base.copy()
                data, output = make(shared)
                expected = reference(data.copy(), **window)[0].astype(output.dtype)
                self.assertTrue(np.shares_memory(data, output), label)
                peak_filter(data, output=output, **window)
                self.assertEqual(bits(output), bits(expected), "%s, %s" % (label, mode))

    def test_output_refused_before_anything_is_written(self):
        data = np.arange(10.0)
        fixed = np.full(10, 7.0)
        fixed.flags.writeable = False
        cases = [
            (np.full(9, 7.0), ValueError, "output has the shape (9,) and the input (10,)"),
            (np.full((10, 1), 7.0), ValueError, "output has the shape (10, 1) and the input (10,)"),
            (fixed, ValueError, "output is read-only"),
            ([7.0] * 10, TypeError, "output must be None, a dtype or a numpy array of the input's shape"),
        ]
        for output, expected_type, text in cases:
            with self.assertRaises(expected_type) as caught:
                peak_filter(data, size=3, output=output)
            self.assertIn(text, str(caught.exception))
            self.assertEqual(list(output if isinstance(output, list) else output.ravel()), [7.0] * len(output))


def packed(shape, dtype):
    """A zeroed array of dtype as a field of a packed record, one byte past its alignment (numpy
    gives its buffer the format '^' and the letter: native order, no alignment)."""
    return np.zeros(shape, [("pad", "i1"), ("field", dtype)])["field"]


def off_by(shape, dtype, offset):
    """A zeroed array of dtype `offset` bytes past an aligned address."""
    count = int(np.prod(shape))
    raw = np.zeros(count * np.dtype(dtype).itemsize + offset, np.uint8)
    return raw[offset:].view(dtype).reshape(shape)


class UnalignedAndPacked(unittest.TestCase, Comparison):
    def test_every_dtype_as_input_and_output(self):
        rng = np.random.default_rng(41)
        ties = make_data("ties", (5, 9), rng)
        for dtype in REAL_DTYPES:
            wanted, _ = reference(ties.astype(dtype), size=(3, 3), mode="nearest")
            for label, made in [("packed", packed), ("one byte off", lambda shape, d: off_by(shape, d, 1)),
                                ("a word off", lambda shape, d: off_by(shape, d, 8))]:
                data = made(ties.shape, dtype)
                data[...] = ties.astype(dtype)
                self.check(data, "%s %s" % (label, np.dtype(dtype)), size=(3, 3), mode="nearest", workers=(1, 2))
                output = made(ties.shape, dtype)
                self.assertIs(peak_filter(ties, size=(3, 3), mode="nearest", output=output), output)
                self.assertEqual(output.tolist(), wanted.tolist(), (label, np.dtype(dtype)))


class RefusedBeforeAnyWork(unittest.TestCase):
    def test_bad_windows_and_inputs(self):
        cases = [
            (np.zeros(5), dict(footprint=[[1, 1]]), ValueError, "footprint has 2 axes and the array 1"),
            (np.zeros(5), dict(footprint=[0, 0, 0]), ValueError, "footprint must hold at least one True"),
            (np.zeros(5), dict(footprint=[]), ValueError, "footprint must hold at least one True"),
            (np.zeros((3, 4)), dict(size=(3, 3, 3)), ValueError, "size has 3 entries and the array 2 axes"),
            (np.zeros((3, 4)), dict(size=3, origin=(0, 0, 0)), ValueError, "origin has 3 entries and the array 2 axes"),
            (np.zeros(5), dict(size=4, origin=2), ValueError,
             "origin 2 on axis 0 moves the window of 4 samples off its element: it must lie from -2 to 1"),
            (np.zeros((5, 5)), dict(size=(3, 1), origin=(0, -1)), ValueError, "origin -1 on axis 1"),
            (np.zeros(5, complex), dict(size=3), TypeError, "filters arrays of real numbers, not of complex128"),
            (np.array(["a", "b"]), dict(size=3), TypeError, "filters arrays of real numbers"),
            (np.zeros(3, "M8[s]"), dict(size=3), TypeError, "filters arrays of real numbers"),
            (np.zeros(3, object), dict(size=3), TypeError, "filters arrays of real numbers"),
            (np.float64(2.0), dict(size=3), ValueError, "filters arrays of one axis or more"),
        ]
        for data, kwds, expected_type, text in cases:
            output = np.full(np.shape(data), 7.0)
            kwds = dict(kwds, output=output) if np.ndim(data) else kwds
            with self.assertRaises(expected_type) as caught:
                peak_filter(data, **kwds)
            self.assertIn(text, str(caught.exception), kwds)
            self.assertTrue((output == 7.0).all(), kwds)

    def test_windows_beyond_memory_and_sizes_near_two_to_the_63(self):
        # The window's samples cannot be held, or its extent does not fit a machine word: a clear
        # exception, and the output as it was.
        cases = [
            ((4,), dict(size=2 ** 62), MemoryError),
            ((4,), dict(size=2 ** 63 - 1), MemoryError),
            ((3, 3), dict(size=(2 ** 31, 2 ** 31)), MemoryError),
            ((2, 2, 2), dict(size=(2 ** 21, 2 ** 21, 2 ** 21)), MemoryError),
            ((4,), dict(size=2 ** 63), MemoryError),
            ((4,), dict(size=2 ** 64 + 1), MemoryError),
            ((4,), dict(size=3, origin=-2 ** 63), ValueError),
            ((4,), dict(size=3, origin=2 ** 63), ValueError),
        ]
        for shape, window, expected_type in cases:
            output = np.full(shape, 7.0)
            with self.assertRaises(expected_type):
                peak_filter(np.ones(shape), output=output, workers=2, **window)
            self.assertTrue((output == 7.0).all(), window)

    def test_windows_far_longer_than_their_axis(self):
        # Along an axis of L samples every run of the extension is shorter than 4 L pairs or
        # endless, so windows whose sides pass that (and the plateaus fpeak admits) agree: one of
        # millions of samples costs what one of 8 L + 1 does.
        rng = np.random.default_rng(43)
        for shape, long_size, short_size in [((200, 10), (1, 2 ** 22 + 1), (1, 81)), ((1, 1024), (2 ** 19 + 1, 1), (9, 1)),
                                             ((2, 300), (2 ** 21 + 1, 1), (17, 1)), ((4096, 1), (1, 2 ** 22 + 1), (1, 9))]:
            data = make_data("ties", shape, rng)
            for mode, cval in MODES:
                expected, _ = reference(data, fpeak=2, size=short_size, mode=mode, cval=cval)
                got = peak_filter(data, fpeak=2, size=long_size, mode=mode, cval=cval, workers=4)
                self.assertEqual(bits(got), bits(expected), (shape, long_size, mode, cval))

    def test_windows_whose_plan_no_memory_holds(self):
        # Refused at once where the array has elements; an empty result where it has none.
        for shape, size in [((3, 10), 2 ** 18), ((3, 10), 2 ** 28), ((2, 2, 2), 2 ** 13)]:
            output = np.full(shape, 7.0)
            with self.assertRaises(MemoryError):
                peak_filter(np.zeros(shape), size=size, output=output, workers=4)
            self.assertTrue((output == 7.0).all(), (shape, size))
        for shape, size in [((0, 10), 2 ** 15), ((0, 10), 2 ** 28), ((10, 0, 3), 2 ** 19), ((0,), 2 ** 50)]:
            got = peak_filter(np.zeros(shape, np.float32), size=size, workers=4)
            self.assertEqual((got.shape, got.dtype), (shape, np.float32))


if __name__ == "__main__":
    unittest.main()
