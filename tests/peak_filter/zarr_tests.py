"""The recipe for a stored signal bigger than memory, on small stores: dask.array.from_zarr, then
peak_filter, then the flags as uint8 or bool to_zarr, against peak_filter on the whole array.

Usage: python3 zarr_tests.py [unittest arguments]

Every mode, on 1-D stores whose chunks are shorter than the window's reach, as long as the window,
longer than both reaches, and uneven with a short last chunk, and on 2-D stores chunked along one
axis or both, with windows along one axis and across both (footprints with holes, origins at their
limits): the store of flags must hold the whole array's flags, bit for bit, every seam included,
in chunks of the signal's. On dask's threads, and on two worker processes of a LocalCluster on
127.0.0.1 that read and write the stores themselves. Also the DataArray of a store that xarray
wrote, filtered by dimension name into a store of its own. Where zarr is missing, the whole file is
skipped with one line saying so.
"""
import os
import shutil
import sys
import tempfile
import unittest

try:
    import zarr
except ImportError:
    print("skipped: this interpreter has no zarr (Debian: python3-zarr)")
    sys.exit(77)  # the test's SKIP_RETURN_CODE

import dask
import dask.array as da
import numpy as np

from talvor.array.peaks import peak_filter

from two_workers import TwoWorkerProcesses  # beside this file

NAN = float("nan")
MODES = [("reflect", 0.0), ("mirror", 0.0), ("nearest", 0.0), ("wrap", 0.0), ("constant", NAN), ("constant", 1.5)]

# (shape, chunks of the store, window arguments)
STORES = [
    ((103,), (2,), dict(size=7)),  # chunks shorter than the window's reach
    ((103,), (3,), dict(size=8, origin=-4)),
    ((103,), (7,), dict(size=7)),  # as long as the window
    ((103,), (10,), dict(size=5)),  # a short last chunk
    ((103,), (25,), dict(size=6, origin=2)),  # longer than both reaches: the ends mended from the edges
    ((103,), (25,), dict(footprint=[1, 0, 0, 1, 1], origin=-2)),
    ((103,), (103,), dict(size=9)),  # one chunk
    ((20, 30), (7, 30), dict(size=(3, 1))),  # chunked along the window's axis only
    ((20, 30), (20, 8), dict(size=(1, 5))),
    ((20, 30), (6, 8), dict(size=(1, 4), origin=(0, 1))),  # 2-D chunks, the window along one axis
    ((20, 30), (6, 8), dict(size=(3, 5))),  # and across both
    ((20, 30), (3, 4), dict(footprint=[[1, 0, 1], [0, 1, 0], [1, 1, 0]], origin=(1, -1))),
]


def make_signal(shape, rng):
    """Small integers (ties and plateaus everywhere) with a few NaNs."""
    data = rng.integers(0, 3, size=shape).astype(np.float64)
    data[rng.random(shape) < 0.05] = NAN
    return data


class Stores(object):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="talvor-zarr-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def stored(self, name, data, chunks):
        path = os.path.join(self.folder, name)
        store = zarr.open(path, mode="w", shape=data.shape, chunks=chunks, dtype=data.dtype)
        store[...] = data
        return path

    def assert_recipe(self, data, chunks, kwds, flag_type, label, **compute):
        """from_zarr, peak_filter, to_zarr: the stored flags are the whole array's."""
        source = self.stored("signal.zarr", data, chunks)
        target = os.path.join(self.folder, "flags.zarr")
        flags = peak_filter(da.from_zarr(source), **kwds).astype(flag_type)
        dask.compute(flags.to_zarr(target, overwrite=True, compute=False), **compute)
        written = zarr.open(target, mode="r")
        expected = peak_filter(data, **kwds).astype(flag_type)
        self.assertEqual((written.dtype, written.shape, written.chunks), (expected.dtype, expected.shape, chunks),
                         label)
        self.assertEqual(written[...].tobytes(), expected.tobytes(),
                         "%s:\n%r\nwhole: %r" % (label, written[...], expected))
        return expected


class ThreadedScheduler(Stores, unittest.TestCase):
    def test_every_mode_and_chunking(self):
        rng = np.random.default_rng(20261220)
        verdicts = set()
        for number, (shape, chunks, window) in enumerate(STORES):
            data = make_signal(shape, rng)
            for mode, cval in MODES:
                kwds = dict(window, mode=mode, cval=cval, threshold=(0.0, 0.5)[number % 2], fpeak=number % 3)
                label = "%r in chunks %r, %r" % (shape, chunks, kwds)
                flags = self.assert_recipe(data, chunks, kwds, np.uint8, label, scheduler="threads")
                verdicts.update(np.unique(flags).tolist())
        self.assertEqual(verdicts, {0, 1})

    def test_flags_as_bool(self):
        data = make_signal((103,), np.random.default_rng(3))
        self.assert_recipe(data, (10,), dict(size=5, mode="wrap"), bool, "bool", scheduler="threads")

    def test_a_store_that_xarray_wrote_filtered_by_dimension_name(self):
        try:
            import xarray as xr
        except ImportError:
            self.skipTest("no xarray on this host")
        data = make_signal((6, 50), np.random.default_rng(4))
        signal = xr.DataArray(data, dims=("channel", "time"), coords={"time": np.arange(50) * 0.01},
                              name="voltage", attrs={"units": "mV"})
        signal.to_dataset().to_zarr(os.path.join(self.folder, "signal.zarr"), encoding={"voltage": {"chunks": (2, 7)}})
        opened = xr.open_zarr(os.path.join(self.folder, "signal.zarr"))["voltage"]
        self.assertIsInstance(opened.data, da.Array)
        flags = peak_filter(opened, size={"time": 5}, mode={"time": "nearest"}).astype(np.uint8)
        self.assertIsInstance(flags.data, da.Array)
        with dask.config.set(scheduler="threads"):
            flags.to_dataset(name="peaks").to_zarr(os.path.join(self.folder, "flags.zarr"))
        written = xr.open_zarr(os.path.join(self.folder, "flags.zarr"))["peaks"]
        self.assertEqual((written.dims, written.attrs), (("channel", "time"), {"units": "mV"}))
        expected = peak_filter(data, size=(1, 5), mode="nearest").astype(np.uint8)
        self.assertEqual(written.values.tobytes(), expected.tobytes())


class WorkerProcesses(TwoWorkerProcesses, Stores, unittest.TestCase):
    """The worker processes open the stores themselves."""

    def test_chunkings_on_worker_processes(self):
        rng = np.random.default_rng(5)
        for number, (shape, chunks, window) in enumerate(STORES[::2]):
            mode, cval = MODES[number % len(MODES)]
            kwds = dict(window, mode=mode, cval=cval)
            self.assert_recipe(make_signal(shape, rng), chunks, kwds, np.uint8, "%r %r %r" % (shape, chunks, kwds))


if __name__ == "__main__":
    unittest.main()
