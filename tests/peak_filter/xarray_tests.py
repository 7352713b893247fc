"""peak_filter on xarray DataArrays, against peak_filter on their values with positional arguments.

Usage: python3 xarray_tests.py [unittest arguments]

The window by dimension name (size and origin as dicts, mode as a dict of one mode, footprint as a
DataArray of its own dims in any order) on numpy- and dask-backed DataArrays of one to three dims,
in every mode: the same bytes as the numpy road on dataarray.values with the same window said by
axis, and the input's dims, coordinates, name and attributes on the result; a dask-backed one
stays lazy. Outputs as a dtype and as a DataArray. Every mistake in the names refused before
anything is written, in words that name the caller's objects by their type. The examples of
docs/xarray.md, as a doctest. Importing the package and filtering numpy and dask arrays imports no
xarray. Where xarray is missing, the whole file is
skipped with one line saying so.
"""
import doctest
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

try:
    import xarray as xr
except ImportError:
    print("skipped: this interpreter has no xarray (Debian: python3-xarray)")
    sys.exit(77)  # the test's SKIP_RETURN_CODE

import dask
import dask.array as da
import numpy as np

from talvor.array.peaks import peak_filter

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "xarray.md")
NAN = float("nan")
MODES = [("reflect", 0.0), ("mirror", 0.0), ("nearest", 0.0), ("wrap", 0.0), ("constant", NAN), ("constant", 1.5)]


def data_array(dims, shape, seed):
    """Small integers (ties and plateaus everywhere) with a few NaNs, with a coordinate along each
    dim but the first, one more over the first, a name and attributes."""
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 3, size=shape).astype(np.float64)
    values[rng.random(shape) < 0.05] = NAN
    coords = {dim: np.arange(length) * 0.5 for dim, length in zip(dims[1:], shape[1:])}
    coords["label"] = (dims[0], ["row %d" % k for k in range(shape[0])])
    return xr.DataArray(values, dims=dims, coords=coords, name="signal", attrs={"units": "mV", "source": [1, 2]})


TWO = (("x", "time"), (6, 40))
THREE = (("band", "y", "x"), (3, 7, 9))

# (dims and shape, the window by name, the same window by axis)
WINDOWS = [
    (TWO, dict(size={"time": 5}), dict(size=(1, 5))),
    (TWO, dict(size={"time": 4, "x": 3}, origin={"time": -2}), dict(size=(3, 4), origin=(0, -2))),
    (TWO, dict(size={"time": np.int32(6)}, origin={"time": 2, "x": 0}), dict(size=(1, 6), origin=(0, 2))),
    (TWO, dict(size={}), dict(size=1)),
    (TWO, dict(size=3, origin={"x": 1}), dict(size=3, origin=(1, 0))),
    (TWO, dict(footprint=xr.DataArray([1, 0, 1, 1], dims=("time",))),
     dict(footprint=[[1, 0, 1, 1]])),
    (TWO, dict(footprint=xr.DataArray([[1, 0], [1, 1], [0, 1]], dims=("time", "x")),
               origin={"time": -1}),
     dict(footprint=[[1, 1, 0], [0, 1, 1]], origin=(0, -1))),
    (TWO, dict(footprint=xr.DataArray([[True, False, True]], dims=("x", "time"))),
     dict(footprint=[[True, False, True]])),
    ((("time",), (30,)), dict(size={"time": 7}, origin={"time": -3}), dict(size=7, origin=-3)),
    (THREE, dict(size={"y": 3, "band": 2}), dict(size=(2, 3, 1))),
    (THREE, dict(footprint=xr.DataArray(np.eye(3), dims=("x", "y"))),
     dict(footprint=np.eye(3).T[None])),
]


def positional(expected, mode, cval):
    return dict(expected, mode=mode, cval=cval)


class Hostile(object):
    """A caller's object whose repr must never be taken for a message."""

    def __repr__(self):
        raise AssertionError("a message took the repr of the caller's object")


class ByDimensionName(unittest.TestCase):
    def assert_same_array(self, got, array, expected, label):
        self.assertIsInstance(got, xr.DataArray, label)
        self.assertEqual(got.dims, array.dims, label)
        self.assertTrue(got.coords.to_dataset().identical(array.coords.to_dataset()), label)
        self.assertEqual((got.name, got.attrs), (array.name, array.attrs), label)
        self.assertIsNot(got.attrs, array.attrs, label)
        self.assertEqual((got.dtype, got.shape), (expected.dtype, expected.shape), label)
        self.assertEqual(got.values.tobytes(), expected.tobytes(),
                         "%s:\n%r\nby axis: %r" % (label, got.values, expected))

    def test_every_window_and_mode_on_numpy_data(self):
        verdicts = set()
        for seed, ((dims, shape), named, by_axis) in enumerate(WINDOWS):
            array = data_array(dims, shape, seed)
            for number, (mode, cval) in enumerate(MODES):
                parameters = dict(threshold=(0.0, 0.5, -1.0)[number % 3], fpeak=number % 3)
                label = "%r %r %s %r" % (dims, named, mode, parameters)
                expected = peak_filter(array.values, **dict(positional(by_axis, mode, cval), **parameters))
                self.assert_same_array(peak_filter(array, mode=mode, cval=cval, **dict(named, **parameters)),
                                       array, expected, label)
                verdicts.update(np.unique(expected).tolist())
        self.assertEqual(verdicts, {0.0, 1.0})

    def test_dask_backed_stays_lazy_and_takes_the_dask_road(self):
        def refuse(*args, **kwds):
            raise AssertionError("computed at the call")
        for seed, ((dims, shape), named, by_axis) in enumerate(WINDOWS):
            array = data_array(dims, shape, seed)
            # chunks shorter than the window's reach, and uneven ones
            lazy_input = array.chunk({dims[-1]: 3, dims[0]: 2})
            for mode, cval in MODES[::2] + MODES[-1:]:
                with dask.config.set(scheduler=refuse):
                    lazy = peak_filter(lazy_input, mode=mode, cval=cval, **named)
                self.assertIsInstance(lazy.data, da.Array)
                expected = peak_filter(array.values, **positional(by_axis, mode, cval))
                with dask.config.set(scheduler="threads"):
                    self.assert_same_array(lazy, array, expected, "%r %r %s" % (dims, named, mode))

    def test_mode_named_by_dimension(self):
        array = data_array(*TWO, seed=3)
        for modes, mode in [({"time": "wrap"}, "wrap"), ({"time": "constant", "x": "constant"}, "constant"),
                            ({"x": "mirror"}, "mirror")]:
            expected = peak_filter(array.values, size=(3, 5), mode=mode, cval=1.0)
            self.assert_same_array(peak_filter(array, size={"time": 5, "x": 3}, mode=modes, cval=1.0), array,
                                   expected, repr(modes))

    def test_outputs(self):
        array = data_array(*TWO, seed=4)
        expected = peak_filter(array.values, size=(1, 5))
        self.assert_same_array(peak_filter(array, size={"time": 5}, output=np.uint8), array,
                               expected.astype(np.uint8), "output=uint8")
        given = xr.zeros_like(array, dtype=np.int16)
        self.assertIs(peak_filter(array, size={"time": 5}, output=given), given)
        self.assertEqual(given.values.tobytes(), expected.astype(np.int16).tobytes())
        into = np.zeros(array.shape)
        result = peak_filter(array, size={"time": 5}, output=into)
        self.assert_same_array(result, array, expected, "output=numpy array")
        self.assertTrue(np.shares_memory(result.values, into))


class RefusedBeforeAnyWork(unittest.TestCase):
    # (keyword arguments, the error, words of its message)
    CASES = [
        (dict(size={"tim": 3}), ValueError,
         "size names the dimension 'tim', which the DataArray lacks: its dims are ('x', 'time')"),
        (dict(size={"time": 3.0}), TypeError, "size['time'] must be an int, not float"),
        (dict(size={"time": True}), TypeError, "size['time'] must be an int, not bool"),
        (dict(size={"time": np.float64(3)}), TypeError, "size['time'] must be an int, not float64"),
        (dict(size={"time": Hostile()}), TypeError, "size['time'] must be an int, not Hostile"),
        (dict(size={Hostile(): 3}), ValueError, "size names the dimension of type Hostile, which the DataArray lacks"),
        (dict(size={"t" * 10 ** 6: 3}), ValueError, "size names the dimension '" + "t" * 100 + "'..., which the"),
        (dict(size=3, origin={"space": 1}), ValueError,
         "origin names the dimension 'space', which the DataArray lacks"),
        (dict(size=3, origin={"time": "1"}), TypeError, "origin['time'] must be an int, not str"),
        (dict(footprint=xr.DataArray(np.ones((3, 2)), dims=("time", "y"))), ValueError,
         "footprint spans the dimension 'y', which the DataArray lacks: its dims are ('x', 'time')"),
        (dict(size=3, mode={"time": "wrap", "x": "reflect"}), ValueError,
         "mode names 'wrap' and 'reflect': peak_filter() takes one mode for all dimensions"),
        (dict(size=3, mode={"time": 3}), TypeError, "mode['time'] must be a str, not int"),
        (dict(size=3, mode={"time": Hostile()}), TypeError, "mode['time'] must be a str, not Hostile"),
        (dict(size=3, mode={}), ValueError, "mode is an empty dict"),
        (dict(size=3, mode={"y": "wrap"}), ValueError, "mode names the dimension 'y', which the DataArray lacks"),
        # peak_filter's own checks, on what the names made
        (dict(size={"time": 0}), ValueError, ""),
        (dict(size={"time": 3}, footprint=xr.DataArray([1, 1], dims=("time",))), TypeError, ""),
        (dict(size=3, mode={"time": "grid-wrap"}), ValueError, ""),
        (dict(size=3, origin={"time": 2}), ValueError, ""),
    ]

    def test_refused_and_nothing_written(self):
        array = data_array(*TWO, seed=5)
        for kwds, error, words in self.CASES:
            output = xr.full_like(array, 7.0)
            with self.assertRaises(error) as caught:
                peak_filter(array, output=output, **kwds)
            self.assertIn(words, str(caught.exception), kwds)
            self.assertTrue((output.values == 7.0).all(), kwds)
            with self.assertRaises(error):  # the same on a dask-backed DataArray, before any graph runs
                peak_filter(array.chunk(5), **kwds)

    def test_an_output_of_other_dims(self):
        array = data_array(*TWO, seed=6)
        output = xr.full_like(array, 7.0).transpose()
        with self.assertRaises(ValueError) as caught:
            peak_filter(array, size=3, output=output)
        self.assertEqual(str(caught.exception),
                         "output is a DataArray of the dims ('time', 'x'), and the input's are ('x', 'time')")
        self.assertTrue((output.values == 7.0).all())


class ThePage(unittest.TestCase):
    def test_the_examples_of_docs_xarray_md(self):
        # The page's examples that have prompts, one after the other as a reader runs them.
        try:
            import zarr  # noqa: F401
        except ImportError:
            self.skipTest("no zarr on this host")
        with open(PAGE) as page:
            blocks = re.findall(r"^```python\n(.*?)^```$", page.read(), re.M | re.S)
        examples = "\n".join(block for block in blocks if block.startswith(">>>"))
        test = doctest.DocTestParser().get_doctest(examples, {}, "docs/xarray.md", PAGE, 0)
        self.assertGreater(len(test.examples), 10)
        runner, reports = doctest.DocTestRunner(verbose=False, optionflags=doctest.ELLIPSIS), []
        try:
            with dask.config.set(scheduler="threads"):
                runner.run(test, out=reports.append)
        finally:
            if "folder" in test.globs:
                shutil.rmtree(test.globs["folder"])
        self.assertEqual(runner.failures, 0, "".join(reports))


# Runs in a fresh interpreter: what filtering numpy and dask arrays imports.
FRESH = r"""
import json, sys
import numpy, dask.array
from talvor.array.peaks import peak_filter
peak_filter(numpy.arange(10.0), size=3)
peak_filter(dask.array.arange(10.0, chunks=4), size=3).compute(scheduler="sync")
sys.stdout.write(json.dumps(sorted(m for m in sys.modules if m.split(".")[0] == "xarray")))
"""


class NoXarrayUnasked(unittest.TestCase):
    def test_numpy_and_dask_arrays_import_no_xarray(self):
        out = subprocess.check_output([sys.executable, "-c", FRESH])
        self.assertEqual(json.loads(out.decode("utf-8")), [])


if __name__ == "__main__":
    unittest.main()
