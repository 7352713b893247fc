"""peak_filter: the peak kernel over whole arrays, on the native road.

The pieces, by job: _arguments (the checks of the arguments), _callable (the kernel's description,
its capsule and pickling, peak_callable), _loaders (the native modules and numpy, imported when
needed), _numpy_road (numpy arrays), _dask_road (dask arrays), _xarray_road (DataArrays),
_doubles_road (array.array('d') where numpy cannot be imported). Importing this module needs
neither numpy, scipy, dask nor xarray, on any host, and loads no native module.
"""
from talvor.array.peaks import _arguments, _callable, _dask_road, _doubles_road, _loaders, _numpy_road, _xarray_road
from talvor.array.peaks._callable import KERNEL_SIGNATURE, peak_callable  # noqa: F401  (the package's names)


def peak_filter(input, size=None, footprint=None, threshold=0.0, fpeak=1, mode="reflect", cval=0.0,
                origin=0, output=None, workers=1):
    """Marks with 1 each element of input that is a peak of its window (0 elsewhere).

    The same result, bit for bit, as scipy.ndimage.generic_filter(input, peak_callable(threshold,
    fpeak), size, footprint, output, mode, cval, origin) where that call is sound. The window is
    size (an int, or one per axis) or footprint (booleans with as many axes as input), and origin
    shifts it as in scipy.ndimage; mode and cval say how the window is filled beyond the array's
    ends, again and again on an axis shorter than the window: "reflect", "mirror", "nearest",
    "wrap" or "constant" (with cval, read as a C double).

    input is an array of any real dtype (float16 and longdouble included) and any strides. The
    result is a new array of input's dtype, or of the dtype that output names, or output itself,
    an array of input's shape and any dtype; output may be input or share memory with it, and
    the result is then what it would be had input been read whole first. workers is the number
    of threads, as scipy.fft counts them: -1 is every core, -k every core but k - 1; the result
    is the same for every count. Every argument is checked before any filtering, and nothing is
    written to output when one is refused.

    The interpreter lock is released while the array is filtered. Ctrl-C stops a long call within
    a second or so with KeyboardInterrupt, leaving output partly written.

    On a dask array the result is a dask array, equal element for element to the whole array
    filtered at once; dask's scheduler runs its tasks, each on one thread, and output cannot be
    given. On an xarray DataArray the result is a DataArray with input's dims, coordinates, name
    and attributes; size, origin and mode may then be dicts by dimension name, and footprint a
    DataArray whose dims name the axes it spans. Where numpy cannot be imported, input is a 1-D
    array.array('d') and the result one (output, when given, one of input's length), with
    footprint a sequence of bools.
    """
    if _xarray_road.is_data_array(input):
        return _xarray_road.peak_filter(peak_filter, input, size, footprint, threshold, fpeak, mode, cval, origin,
                                        output, workers)
    description = _callable.description(threshold, fpeak)
    arguments = _arguments.checked(size, footprint, mode, cval, origin, workers)
    if _dask_road.is_dask_array(input):
        return _dask_road.peak_filter(input, description, arguments, output)
    numpy = _loaders.numpy_or_none()
    if numpy is None and _doubles_road.accepts(input) and (output is None or _doubles_road.accepts(output)):
        return _doubles_road.peak_filter(input, description, arguments, output)
    return _numpy_road.peak_filter(numpy or _loaders.numpy_module("peak_filter()"), input, description, arguments,
                                   output)
