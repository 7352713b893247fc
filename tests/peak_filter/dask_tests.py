"""peak_filter on dask arrays, against peak_filter on the whole array at once.

Usage: python3 dask_tests.py [unittest arguments]

Every mode on 1-D, 2-D and 3-D arrays, with odd and even sizes, footprints with holes, origins
at their limits and chunks from one sample up to the whole axis (chunks shorter than the window's
reach, and chunks longer than both its reaches, whose ends are mended from the neighbours' edges):
the dask array's result must hold the same bytes as the whole array's. Run on dask's threaded
scheduler, on its process pool and on a dask.distributed.LocalCluster of two worker processes on
the loopback interface, which the tests start and stop. Also: only numbers go
to the workers, and they are the numbers the kernel holds, whatever __float__ and __int__ say; a
capsule shipped by hand is refused in words that say what to ship; chunks of unknown length are
refused with what to do about them.
"""
import pickle
import unittest

import dask
import dask.array as da
import numpy as np
import scipy
import scipy.ndimage

from talvor.array.peaks import KERNEL_SIGNATURE, _dask_road, _kernels, peak_callable, peak_filter

from stored_numbers import StoredFloat, StoredInt  # beside this file
from two_workers import TwoWorkerProcesses

NAN = float("nan")
INF = float("inf")

MODES = [("reflect", 0.0), ("mirror", 0.0), ("nearest", 0.0), ("wrap", 0.0), ("constant", NAN),
         ("constant", 1.5)]
PARAMETERS = [(0.0, 1), (NAN, 2), (-INF, 0), (0.5, 3)]

# (length, window arguments, chunk lengths): odd and even sizes, origins at both limits, windows
# longer than the array, chunks of one sample and uneven chunks
ONE_AXIS = [
    (40, dict(size=1), (1, 7, 40)),
    (40, dict(size=2), (1, 3, 40)),
    (40, dict(size=2, origin=-1), (1, 6)),
    (40, dict(size=3), (1, 2, 5)),
    (40, dict(size=4), (1, 3, (10, 1, 29))),
    (40, dict(size=5), (2, 4)),
    (40, dict(size=8, origin=-4), (1, 3, 9)),
    (40, dict(size=8, origin=3), (2, 7)),
    (40, dict(size=13), (1, 5, 12)),
    # chunks longer than both reaches, whose ends are mended from the neighbours' edges, with short
    # chunks between them that an edge spans
    (40, dict(size=8, origin=-4), (16, 17, (15, 1, 1, 23))),
    (40, dict(size=8, origin=3), (16, (1, 20, 19))),
    (40, dict(footprint=[1, 0, 0, 0, 0, 1], origin=2), (13,)),
    (40, dict(footprint=[1, 0, 1, 1]), (1, 3)),
    (40, dict(footprint=[1, 0, 0, 0, 0, 1], origin=2), (2, 5)),
    (9, dict(size=13), (1, 4)),
    (5, dict(size=13), (1, 2)),  # the window reaches beyond the whole array
    (3, dict(size=8, origin=3), (1, 2)),
    (2, dict(size=3), (1,)),
    (40, dict(size=5), ((0, 20, 20), (20, 0, 20))),  # empty chunks
    (0, dict(size=3), (1,)),
    (1, dict(size=4), (1,)),
]

# (shape, window arguments, chunks)
MANY_AXES = [
    ((9, 11), dict(size=3), ((2, 3), (1, 1), (9, 4))),
    ((9, 11), dict(size=(2, 4), origin=(-1, 1)), ((1, 2), (4, 3))),
    ((9, 11), dict(footprint=np.ones((4, 2))), ((1, 1), (2, 3), (3, 11))),
    ((9, 11), dict(footprint=[[0, 1, 0], [1, 1, 1], [0, 1, 0]]), ((2, 2), ((4, 5), (1, 2, 8)))),
    ((9, 11), dict(footprint=[[1, 0], [0, 1], [1, 1]], origin=(1, 0)), ((1, 3), (3, 2))),
    ((9, 11), dict(footprint=[[0, 0, 0, 0], [0, 1, 1, 0], [0, 0, 1, 0]], origin=(-1, 1)), ((2, 2),)),
    ((3, 20), dict(size=(5, 3)), ((1, 4), (3, 7))),
    ((3, 20), dict(size=(7, 3)), ((1, 4), (2, 20))),
    ((4, 30), dict(footprint=[[1, 0, 1, 1, 0], [0, 1, 1, 0, 1]], origin=(0, -2)), ((4, 11), (4, (12, 2, 16)))),
    ((4, 5, 6), dict(size=(3, 2, 3)), ((2, 2, 2), (1, 5, 4))),
    ((4, 5, 6), dict(footprint=np.random.default_rng(3).random((3, 4, 2)) < 0.5), ((2, 3, 1),)),
]


def make_data(shape, rng):
    """Small integers (ties and plateaus everywhere) with a few NaNs and infinities."""
    data = rng.integers(0, 3, size=shape).astype(np.float64)
    data[rng.random(shape) < 0.05] = NAN
    data[rng.random(shape) < 0.03] = INF
    return data


def cases(seed=20261219):
    """(label, data, chunks, keyword arguments of peak_filter) for every table row, mode and
    chunking, the parameters taking turns."""
    rng = np.random.default_rng(seed)
    rows = [((length,), window, [(c,) for c in chunkings]) for length, window, chunkings in ONE_AXIS]
    rows += MANY_AXES
    number = 0
    for shape, window, chunkings in rows:
        data = make_data(shape, rng)
        for mode, cval in MODES:
            for chunks in chunkings:
                threshold, fpeak = PARAMETERS[number % len(PARAMETERS)]
                number += 1
                kwds = dict(window, mode=mode, cval=cval, threshold=threshold, fpeak=fpeak)
                yield "%r, chunks %r, %r" % (shape, chunks, kwds), data, chunks, kwds


class Comparison(object):
    def assert_same(self, data, chunks, kwds, label, **compute):
        lazy = peak_filter(da.from_array(data, chunks=chunks), **kwds)
        self.assertIsInstance(lazy, da.Array, label)
        got = lazy.compute(**compute)
        expected = peak_filter(data, **kwds)
        self.assertEqual((got.dtype, got.shape), (expected.dtype, expected.shape), label)
        self.assertEqual(got.tobytes(), expected.tobytes(), "%s:\n%r\nwhole: %r" % (label, got, expected))
        return expected


class ThreadedScheduler(unittest.TestCase, Comparison):
    def test_every_mode_size_footprint_and_chunking(self):
        verdicts = set()
        with dask.config.set(scheduler="threads"):
            for label, data, chunks, kwds in cases():
                verdicts.update(np.unique(self.assert_same(data, chunks, kwds, label)).tolist())
        self.assertEqual(verdicts, {0.0, 1.0})

    def test_other_dtypes(self):
        data = make_data((30,), np.random.default_rng(7))
        data[np.isnan(data) | np.isinf(data)] = 2.0
        # cvals that the dtypes cannot hold, and one they can
        boundaries = MODES + [("constant", 0.1), ("constant", -1.0), ("constant", 300.0)]
        # windows across chunks along one axis (a short chunk, longer ones), and along both
        shapes = [(data, ((4, 9, 17),), 4), (data.reshape(5, 6), (2, 4), (3, 3))]
        for dtype in (np.float32, np.int16, np.uint8, bool, np.float16, np.longdouble, ">f8", ">i4"):
            for mode, cval in boundaries:
                for values, chunks, size in shapes:
                    self.assert_same(values.astype(dtype), chunks, dict(size=size, mode=mode, cval=cval),
                                     "%s, %s, cval %r, shape %r" % (dtype, mode, cval, values.shape),
                                     scheduler="threads")

    def test_the_numbers_the_kernel_holds_go_to_the_tasks(self):
        # threshold, fpeak and cval as the module reads them, not as __float__ and __int__ say.
        data = np.array([0.6, 0.2, 1.0, 0.0, 1.0, 1.0, 1.0, 0.0, 2.0, 2.0, 0.0, 0.7, 0.1])
        # (arguments, the numbers stored, what float() and int() would have made of them)
        for kwds, stored, converted in [
            (dict(threshold=StoredFloat(0.5), fpeak=StoredInt(2)), dict(threshold=0.5, fpeak=2),
             dict(threshold=9.0, fpeak=0)),
            (dict(mode="constant", cval=StoredFloat(0.5), fpeak=0), dict(mode="constant", cval=0.5, fpeak=0),
             dict(mode="constant", cval=9.0, fpeak=0)),
        ]:
            expected = peak_filter(data, size=3, **stored)
            self.assertNotEqual(expected.tobytes(), peak_filter(data, size=3, **converted).tobytes())
            lazy = peak_filter(da.from_array(data, chunks=4), size=3, **kwds)
            self.assertEqual(lazy.compute(scheduler="threads").tobytes(), expected.tobytes(), kwds)
            shipped = pickle.dumps(dict(lazy.__dask_graph__()))
            self.assertNotIn(b"StoredFloat", shipped)
            self.assertNotIn(b"StoredInt", shipped)

    def test_workers_checked_and_the_result_the_same(self):
        data = make_data((300,), np.random.default_rng(13))
        expected = peak_filter(data, size=5)
        for workers in (1, 4, -1):
            lazy = peak_filter(da.from_array(data, chunks=70), size=5, workers=workers)
            self.assertEqual(lazy.compute(scheduler="threads").tobytes(), expected.tobytes())
        with self.assertRaises(ValueError):
            peak_filter(da.from_array(data, chunks=70), size=5, workers=0)

    def test_chunks_of_unknown_length_refused(self):
        array = da.from_array(np.arange(-5.0, 20.0), chunks=4)
        for unknown in (array[array >= 0], da.concatenate([array, array[array > 3]])):
            with self.assertRaises(ValueError) as caught:
                peak_filter(unknown, size=3)
            self.assertIn("compute_chunk_sizes()", str(caught.exception))
            known = unknown.compute_chunk_sizes()
            self.assertEqual(peak_filter(known, size=3).compute(scheduler="threads").tobytes(),
                             peak_filter(known.compute(), size=3).tobytes())

    def test_refused_before_any_graph(self):
        array = da.zeros(10, chunks=3)
        cases = [
            (dict(size=3, output=np.zeros(10)), TypeError, "output cannot be given"),
            (dict(size=3, mode="grid-wrap"), ValueError, "mode must be one of"),
            (dict(footprint=[[1, 1]]), ValueError, "footprint has 2 axes and the array 1"),
            (dict(size=4, origin=2), ValueError, "it must lie from -2 to 1"),
            (dict(size=3, fpeak=2 ** 31), OverflowError, "value too large"),
        ]
        for kwds, expected_type, text in cases:
            with self.assertRaises(expected_type) as caught:
                peak_filter(array, **kwds)
            self.assertIn(text, str(caught.exception))
        with self.assertRaises(TypeError):
            peak_filter(da.zeros(4, dtype=complex, chunks=2), size=3)

    def test_only_numbers_are_shipped(self):
        # The graph holds the kernel's description, not a capsule: plain pickle takes all of it.
        lazy = peak_filter(da.from_array(np.arange(20.0), chunks=4), size=5, threshold=0.5, fpeak=2)
        graph = dict(lazy.__dask_graph__())
        self.assertGreater(len(graph), 5)
        pickle.loads(pickle.dumps(graph))

    def test_a_count_of_each_chunk_runs_in_the_task_that_filters_it(self):
        # Fused, a chunk's flags are counted where they are made, rather than held in memory
        # until a task of their own counts them.
        data = np.sin(np.arange(400.0) / 7)
        lazy = peak_filter(da.from_array(data, chunks=50), size=5)
        counts = lazy.map_blocks(lambda flags: np.array([np.count_nonzero(flags)]),
                                 chunks=((1,) * lazy.numblocks[0],), dtype=np.intp)
        (optimized,) = dask.optimize(counts.sum())
        graph = dict(optimized.__dask_graph__())
        self.assertFalse([key for key in graph if key[0] == lazy.name], "the flags are a task of their own")
        self.assertEqual(int(optimized.compute()), np.count_nonzero(peak_filter(data, size=5)))


class RecycledMemory(unittest.TestCase, Comparison):
    """A result that a task lets go leaves its memory to the next one; memory that any array
    still uses must never be handed out again. Blocks of any size are recycled here."""

    def setUp(self):
        self.least, _dask_road.RECYCLED_LEAST = _dask_road.RECYCLED_LEAST, 8
        _dask_road._recycled.clear()

    def tearDown(self):
        _dask_road.RECYCLED_LEAST = self.least
        _dask_road._recycled.clear()

    def test_results_kept_whole_or_as_views_are_not_written_again(self):
        rng = np.random.default_rng(17)
        first, other = make_data((3000,), rng), make_data((3000,), rng)
        expected = peak_filter(first, size=5)
        (kept,) = dask.persist(peak_filter(da.from_array(first, chunks=500), size=5), scheduler="sync")
        blocks = [block for _, block in sorted(dict(kept.__dask_graph__()).items())]
        views = [block[1:-1] for block in blocks]
        del blocks[::2]  # those blocks' results live on only in their views
        for _ in range(3):  # results let go after each count, their memory handed out again
            lazy = peak_filter(da.from_array(other, chunks=500), size=5)
            counts = lazy.map_blocks(lambda flags: np.array([np.count_nonzero(flags)]),
                                     chunks=((1,) * lazy.numblocks[0],), dtype=np.intp)
            self.assertEqual(int(counts.sum().compute(scheduler="sync")), np.count_nonzero(peak_filter(other, size=5)))
            self.assertTrue(_dask_road._recycled, "no memory came back")
        self.assertEqual(kept.compute(scheduler="sync").tobytes(), expected.tobytes())
        for k, view in enumerate(views):
            self.assertEqual(view.tobytes(), expected[500 * k + 1:500 * k + 499].tobytes(), "view %d" % k)

    def test_threads_taking_and_giving_back_at_once(self):
        with dask.config.set(scheduler="threads", num_workers=4):
            for label, data, chunks, kwds in list(cases(seed=11))[::7]:
                self.assert_same(data, chunks, kwds, label)


class ProcessPool(unittest.TestCase, Comparison):
    def test_results_and_a_capsule_shipped_by_hand(self):
        for label, data, chunks, kwds in list(cases(seed=5))[::40]:
            self.assert_same(data, chunks, kwds, label, scheduler="processes", num_workers=2)
        array = da.from_array(np.arange(20.0), chunks=5)
        by_hand = scipy.LowLevelCallable(_kernels.kernel_peak_function(0.5, 1), signature=KERNEL_SIGNATURE)
        lazy = array.map_overlap(scipy.ndimage.generic_filter, depth=2, boundary="reflect", function=by_hand, size=5)
        with self.assertRaises(TypeError) as caught:
            lazy.compute(scheduler="processes", num_workers=2)
        self.assertIn("cannot pickle a peak kernel's capsule", str(caught.exception))


class LocalCluster(TwoWorkerProcesses, unittest.TestCase, Comparison):
    def test_results_on_worker_processes(self):
        self.assertEqual(len(self.client.scheduler_info()["workers"]), 2)
        for label, data, chunks, kwds in list(cases(seed=6))[::25]:
            self.assert_same(data, chunks, kwds, label)

    def test_peak_callable_shipped_by_hand(self):
        # A user's own map_overlap with generic_filter: the callable goes as its description.
        data = make_data((50,), np.random.default_rng(9))
        lazy = da.from_array(data, chunks=10).map_overlap(
            scipy.ndimage.generic_filter, depth=3, boundary="reflect", dtype=data.dtype,
            function=peak_callable(-INF, 2), size=6)
        self.assertEqual(lazy.compute().tobytes(), peak_filter(data, size=6, threshold=-INF, fpeak=2).tobytes())

    def test_a_capsule_submitted_by_hand_is_refused_with_its_cause(self):
        peak_callable()  # the refusal's words are in place once the package has made a kernel
        by_hand = scipy.LowLevelCallable(_kernels.kernel_peak_function(0.5, 1), signature=KERNEL_SIGNATURE)
        with self.assertRaises(TypeError) as caught:  # raised as the task is packed, in the client
            self.client.submit(scipy.ndimage.generic_filter, np.arange(8.0), by_hand, size=3).result(timeout=30)
        self.assertIn("cannot pickle a peak kernel's capsule", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
