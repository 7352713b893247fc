# The package's types, for type checkers; the package itself stays importable on Python 2.7, which
# reads no annotations. What each name takes and does is in docs/reference.md and docs/xarray.md.
import array
from typing import Any, Final, Iterable, Literal, Mapping, Sequence, SupportsFloat, SupportsIndex, SupportsInt, \
    overload

import xarray
from dask.array.core import Array as _DaskArray
from numpy.typing import ArrayLike, DTypeLike, NDArray

from ._kernels import _Capsule

KERNEL_SIGNATURE: Final[str]

_Real = SupportsFloat | SupportsIndex
_Count = SupportsInt | SupportsIndex
_Ints = SupportsIndex | Iterable[SupportsIndex]
_Mode = Literal["reflect", "mirror", "nearest", "wrap", "constant"]

# From the narrowest input to the widest. A DataArray and a dask array come after numpy's arrays
# and sequences: where xarray or dask is not installed, the checker reads their types as Any,
# which must not catch those. An array.array is a sequence, and a DataArray and a dask array are
# array-likes, whose later overloads give other types: the checker's warnings of those overlaps
# are silenced.

@overload
def peak_filter(  # type: ignore[misc]
        input: array.array[float], size: _Ints | None = ..., footprint: Sequence[bool] | None = ...,
        threshold: _Real = ..., fpeak: _Count = ..., mode: _Mode = ..., cval: _Real = ..., origin: _Ints = ...,
        output: array.array[float] | None = ..., workers: int = ...) -> array.array[float] | NDArray[Any]: ...
@overload
def peak_filter(
        input: NDArray[Any] | Sequence[Any], size: _Ints | None = ..., footprint: ArrayLike | None = ...,
        threshold: _Real = ..., fpeak: _Count = ..., mode: _Mode = ..., cval: _Real = ..., origin: _Ints = ...,
        output: DTypeLike | NDArray[Any] = ..., workers: int = ...) -> NDArray[Any]: ...
@overload
def peak_filter(  # type: ignore[misc]
        input: xarray.DataArray, size: _Ints | Mapping[Any, SupportsIndex] | None = ...,
        footprint: ArrayLike | xarray.DataArray | None = ..., threshold: _Real = ..., fpeak: _Count = ...,
        mode: _Mode | Mapping[Any, _Mode] = ..., cval: _Real = ..., origin: _Ints | Mapping[Any, SupportsIndex] = ...,
        output: DTypeLike | NDArray[Any] | xarray.DataArray = ..., workers: int = ...) -> xarray.DataArray: ...
@overload
def peak_filter(  # type: ignore[misc]
        input: _DaskArray, size: _Ints | None = ..., footprint: ArrayLike | None = ..., threshold: _Real = ...,
        fpeak: _Count = ..., mode: _Mode = ..., cval: _Real = ..., origin: _Ints = ..., output: None = ...,
        workers: int = ...) -> _DaskArray: ...
@overload
def peak_filter(
        input: ArrayLike, size: _Ints | None = ..., footprint: ArrayLike | None = ..., threshold: _Real = ...,
        fpeak: _Count = ..., mode: _Mode = ..., cval: _Real = ..., origin: _Ints = ...,
        output: DTypeLike | NDArray[Any] = ..., workers: int = ...) -> NDArray[Any]: ...

class _PeakCallable(tuple[Any, ...]):
    """What peak_callable returns: a scipy.LowLevelCallable (scipy ships no types) around the
    kernel's capsule, which pickles as its description, (threshold, fpeak)."""
    description: tuple[float, int]
    @property
    def function(self) -> _Capsule: ...
    @property
    def user_data(self) -> object: ...
    @property
    def signature(self) -> str: ...

def peak_callable(threshold: _Real = ..., fpeak: _Count = ...) -> _PeakCallable: ...
