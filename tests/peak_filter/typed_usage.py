"""Every name of the package's stubs on every kind of input, as a typed program uses them.

stub_tests.py checks this file with mypy --strict, where each assert_type says what the stubs give
for that call, and then runs it, where each isinstance says what the call gives at run time.
"""
import array
from typing import TYPE_CHECKING, Any, Union, assert_type

import numpy
import xarray
from dask.array.core import Array, from_array
from numpy.typing import NDArray

from talvor.array.peaks import KERNEL_SIGNATURE, peak_callable, peak_filter
from talvor.array.peaks._kernels import kernel_peak_function

if TYPE_CHECKING:
    Doubles = Union[array.array[float], NDArray[Any]]

signal = numpy.array([0.0, 1.0, 3.0, 1.0, 0.0, 2.0, 2.0, 1.0])

flags = peak_filter(signal, size=3, threshold=0.5, fpeak=numpy.int32(2), mode="wrap", workers=-1)
assert_type(flags, NDArray[Any])
assert isinstance(flags, numpy.ndarray)
into = peak_filter(signal, footprint=[True, False, True], origin=(0,), output=numpy.empty(8, numpy.uint8))
assert_type(into, NDArray[Any])
as_bool = peak_filter([[0.0, 1.0, 0.0]], size=(1, 3), output=bool, cval=numpy.float32(0.5), mode="constant")
assert_type(as_bool, NDArray[Any])
assert as_bool.dtype == numpy.bool_

doubles = peak_filter(array.array("d", [0.0, 1.0, 0.0]), size=3)
assert_type(doubles, "Doubles")
assert isinstance(doubles, (array.array, numpy.ndarray))

lazy: Array = from_array(signal, chunks=3)
lazy_flags = peak_filter(lazy, size=3, threshold=0.5)
assert_type(lazy_flags, Array)
assert isinstance(lazy_flags, Array)

labelled = xarray.DataArray(signal.reshape(2, 4), dims=("channel", "time"), attrs={"units": "mV"})
by_name = peak_filter(labelled, size={"time": 3}, origin={"time": 0}, mode={"time": "nearest"})
assert_type(by_name, xarray.DataArray)
assert isinstance(by_name, xarray.DataArray) and by_name.attrs == {"units": "mV"}
by_footprint = peak_filter(labelled, footprint=xarray.DataArray([1, 1, 1], dims=("time",)), output=numpy.uint8)
assert_type(by_footprint, xarray.DataArray)

assert_type(KERNEL_SIGNATURE, str)
callable_ = peak_callable(0.5, fpeak=2)
assert_type(callable_.description, tuple[float, int])
assert callable_.description == (0.5, 2) and callable_.signature == KERNEL_SIGNATURE
capsule = kernel_peak_function(threshold=0.5, fpeak=2)
assert type(capsule).__name__ == "PyCapsule"
