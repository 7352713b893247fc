"""The peak kernel under scipy.ndimage.generic_filter, for numpy arrays and for dask arrays.

peak_filter(input, size=None, footprint=None, threshold=0.0, fpeak=1, mode="reflect", cval=0.0,
origin=0, output=None) is generic_filter with the kernel that _kernels.kernel_peak_function(threshold,
fpeak) makes: the same result, bit for bit, as that call made by hand. Its arguments are checked
before any filtering. On a dask array it returns a dask array that is equal, element for element,
to the whole array filtered at once; every task makes its own kernel from (threshold, fpeak), so
nothing but numbers goes to the workers.

peak_callable(threshold=0.0, fpeak=1) is the kernel as a scipy.LowLevelCallable for callers of
generic_filter; it pickles as (threshold, fpeak) and is made again wherever it is unpickled.

numpy and scipy are imported when a function needs them and dask never: a dask array can only
come from a program that has imported dask already. So importing this module needs neither, on
any host, and neither does it load _kernels.
"""
import numbers
import sys

KERNEL_SIGNATURE = "int (double *, intptr_t, double *, void *)"

# generic_filter's modes, and the boundary that dask's map_overlap pads the whole array's ends
# with so that the padding is what generic_filter would have seen there. Mirror (d c b | a b c d |
# c b a) has no dask boundary: those ends are left unpadded, and generic_filter's own mirror runs on
# the end blocks, which start at the array's real ends.
DASK_BOUNDARIES = {"reflect": "reflect", "nearest": "nearest", "wrap": "periodic", "mirror": "none",
                   "constant": None}  # the constant's boundary is cval itself
MODES = ("reflect", "mirror", "nearest", "wrap", "constant")

TEXT_TYPES = (str, type(u""))


def peak_filter(input, size=None, footprint=None, threshold=0.0, fpeak=1, mode="reflect", cval=0.0,
                origin=0, output=None):
    """Marks with 1 each element of input that is a peak of its window (0 elsewhere).

    The window is size (an int, or one per axis) or footprint (an array of booleans with as many
    axes as input), and origin shifts it as in scipy.ndimage; mode and cval say how the window
    is filled beyond the array's ends: "reflect", "mirror", "nearest", "wrap" or "constant"
    (with cval). The result has input's dtype, or is written into output.
    """
    threshold, fpeak = _kernel_description(threshold, fpeak)
    cval = _checked_options(size, footprint, mode, cval, origin)
    dask_array = getattr(sys.modules.get("dask.array"), "Array", None)
    if dask_array is not None and isinstance(input, dask_array):
        if output is not None:
            raise TypeError("peak_filter() makes a new dask array from a dask array; output cannot be given")
        return _dask_peak_filter(input, size, footprint, threshold, fpeak, mode, cval, origin)
    numpy, scipy = _scipy("peak_filter()")
    input = _checked_input(numpy, input)
    size, footprint, origin = _window(numpy, input.ndim, size, footprint, origin)
    return scipy.ndimage.generic_filter(input, _described_callable(scipy, threshold, fpeak), size=size,
                                        footprint=footprint, mode=mode, cval=cval, origin=origin, output=output)


def peak_callable(threshold=0.0, fpeak=1):
    """The peak kernel for threshold and fpeak, as the scipy.LowLevelCallable that
    generic_filter(input, function, ...) takes."""
    threshold, fpeak = _kernel_description(threshold, fpeak)
    _, scipy = _scipy("peak_callable()")
    return _described_callable(scipy, threshold, fpeak)


def _described_callable(scipy, threshold, fpeak):
    """The LowLevelCallable for a description that _kernel_description has already checked."""
    from talvor.array.peaks import _kernels
    return _callable_type(scipy)(_kernels.kernel_peak_function(threshold, fpeak), (threshold, fpeak))


_callable_types = {}


def _callable_type(scipy):
    """A LowLevelCallable that keeps the description it was made from and pickles as that: the
    capsule inside holds addresses of this process only. Made once, when scipy is there."""
    if "type" not in _callable_types:
        class PeakCallable(scipy.LowLevelCallable):
            def __new__(cls, capsule, description):
                made = scipy.LowLevelCallable.__new__(cls, capsule, signature=KERNEL_SIGNATURE)
                made.description = description
                return made

            def __reduce__(self):
                return peak_callable, self.description

            def __repr__(self):
                return "peak_callable(threshold=%r, fpeak=%r)" % self.description

        PeakCallable.__module__ = __name__
        _callable_types["type"] = PeakCallable
    return _callable_types["type"]


def _kernel_description(threshold, fpeak):
    """(threshold, fpeak) as the kernel gets them: the module checks and converts them (its own
    errors come from here) and the numbers it would store are returned, plain and picklable."""
    from talvor.array.peaks import _kernels
    capsule = _kernels.kernel_peak_function(threshold, fpeak)
    _register_capsule_reducer(type(capsule))
    # The module takes threshold through the host's float conversion and fpeak through int();
    # both succeeded just now.
    return float(threshold), int(fpeak)


def _scipy(caller):
    try:
        import numpy
        import scipy
        import scipy.ndimage
        scipy.LowLevelCallable  # scipy before 0.19 cannot take a native kernel
    except (ImportError, AttributeError) as error:
        raise ImportError(
            "%s needs numpy and scipy 0.19 or newer (scipy.ndimage.generic_filter, scipy.LowLevelCallable), "
            "which this interpreter (%s, Python %d.%d) cannot import: %s. Install them for it, for example "
            "with `%s -m pip install scipy`, or on Debian's python3 with `apt-get install python3-scipy`."
            % (caller, sys.executable, sys.version_info[0], sys.version_info[1], error, sys.executable))
    return numpy, scipy


def _is_int(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _per_axis(value):
    """value as a tuple when it is a sequence, else None."""
    if isinstance(value, TEXT_TYPES):
        return None
    try:
        return tuple(value)
    except TypeError:
        return None


def _checked_options(size, footprint, mode, cval, origin):
    """What can be checked without numpy or the array: the mode, cval, the kinds of size and
    origin. Returns cval as a float."""
    if not isinstance(mode, TEXT_TYPES) or mode not in MODES:
        raise ValueError("mode must be one of %s, not %r" % (", ".join(repr(m) for m in MODES), mode))
    if isinstance(cval, TEXT_TYPES) or not isinstance(cval, numbers.Real):
        raise TypeError("cval must be a real number, not %r" % (cval,))
    if size is None and footprint is None:
        raise TypeError("peak_filter() needs a size or a footprint")
    if size is not None and footprint is not None:
        raise TypeError("peak_filter() takes a size or a footprint, not both")
    if size is not None:
        sizes = _per_axis(size)
        for value in (size,) if sizes is None else sizes:
            if not _is_int(value):
                raise TypeError("size must be an int or a sequence of ints, not %r" % (size,))
            if value < 1:
                raise ValueError("size must be at least 1 on every axis, not %r" % (size,))
    origins = _per_axis(origin)
    if not all(_is_int(value) for value in ((origin,) if origins is None else origins)):
        raise TypeError("origin must be an int or a sequence of ints, not %r" % (origin,))
    return float(cval)


def _checked_input(numpy, input):
    input = numpy.asarray(input)
    if input.dtype.kind not in "biuf":
        raise TypeError("peak_filter() filters arrays of real numbers, not of %s" % input.dtype)
    if input.ndim == 0:
        raise ValueError("peak_filter() filters arrays of one axis or more, not a single number")
    return input


def _window(numpy, ndim, size, footprint, origin):
    """(size, footprint, origin) checked against an array of ndim axes: size and origin as one
    int per axis, footprint as an array of booleans (or None when a size is given)."""
    if footprint is not None:
        footprint = numpy.asarray(footprint, dtype=bool)
        if footprint.ndim != ndim:
            raise ValueError("footprint has %d axes and the array %d" % (footprint.ndim, ndim))
        if not footprint.any():
            raise ValueError("footprint must hold at least one True")
        shape = footprint.shape
    else:
        shape = _one_per_axis(size, ndim, "size")
    origin = _one_per_axis(origin, ndim, "origin")
    for axis, (length, shift) in enumerate(zip(shape, origin)):
        if not -(length // 2) <= shift <= (length - 1) // 2:
            raise ValueError("origin %d on axis %d moves the window of %d samples off its element: it must lie "
                             "from %d to %d" % (shift, axis, length, -(length // 2), (length - 1) // 2))
    return (None if footprint is not None else shape), footprint, origin


def _one_per_axis(value, ndim, name):
    values = _per_axis(value)
    if values is None:
        return (int(value),) * ndim
    if len(values) != ndim:
        raise ValueError("%s has %d entries and the array %d axes" % (name, len(values), ndim))
    return tuple(int(v) for v in values)


def _dask_peak_filter(array, size, footprint, threshold, fpeak, mode, cval, origin):
    """map_overlap with enough overlap for every window that a kept element sees: per axis, the
    window's reach beyond its element on the farther side (size // 2, widened by the origin's
    shift), taken on both sides because dask's boundaries are symmetric. An axis held in one chunk,
    or no longer than that reach, needs no overlap: there generic_filter sees the whole axis."""
    numpy, _ = _scipy("peak_filter()")
    if array.ndim == 0:
        raise ValueError("peak_filter() filters arrays of one axis or more, not a single number")
    if numpy.dtype(array.dtype).kind not in "biuf":
        raise TypeError("peak_filter() filters arrays of real numbers, not of %s" % array.dtype)
    size, footprint, origin = _window(numpy, array.ndim, size, footprint, origin)
    shape = footprint.shape if footprint is not None else size
    depth, boundary, whole = {}, {}, {}
    for axis, (length, shift, extent, chunks) in enumerate(zip(shape, origin, array.shape, array.chunks)):
        reach = max(length // 2 + shift, length - 1 - length // 2 - shift)
        if len(chunks) > 1 and extent <= reach:
            whole[axis] = extent
        if len(chunks) == 1 or axis in whole:
            reach = 0
        depth[axis] = reach
        boundary[axis] = "none" if reach == 0 else cval if mode == "constant" else DASK_BOUNDARIES[mode]
    if whole:
        array = array.rechunk(whole)
    dtype = array.dtype
    if mode == "constant" and dtype != numpy.float64:
        # dask pads with cval in the array's own dtype, where generic_filter's windows hold cval as
        # a double (NaN in an int array, 1.5 in a float32 one): the blocks go as doubles, which is
        # what generic_filter makes of every sample anyway, and come back in the array's dtype.
        array = array.astype(numpy.float64)
    return array.map_overlap(_filter_block, depth=depth, boundary=boundary, dtype=dtype,
                             meta=numpy.empty((0,) * array.ndim, dtype),
                             window=(size, footprint, origin), kernel=(threshold, fpeak), mode=mode, cval=cval,
                             result_dtype=dtype)


# Elements per generic_filter call in a dask task: a few milliseconds of filtering.
SLAB_ELEMENTS = 1 << 18


def _filter_block(block, window, kernel, mode, cval, result_dtype):
    """One block of the dask road, filtered in slabs along its first axis, each with the window's
    reach of neighbours on either side, cut off where the block ends: every kept element sees what
    a call on the whole block would show it. generic_filter holds the interpreter lock while it
    runs, and a worker process answers its peers' requests for data on another thread; between
    slabs that thread gets the lock, so a busy worker still hands over the edges of its chunks
    within milliseconds instead of after its whole task."""
    numpy, scipy = _scipy("peak_filter()")
    size, footprint, origin = window
    function = _described_callable(scipy, *kernel)  # the capsule is made here, in the task
    length = footprint.shape[0] if footprint is not None else size[0]
    reach = max(length // 2 + origin[0], length - 1 - length // 2 - origin[0])
    rows = max(1, SLAB_ELEMENTS // max(1, int(numpy.prod(block.shape[1:]))))
    result = numpy.empty(block.shape, result_dtype)
    flags = numpy.empty((min(rows + 2 * reach, block.shape[0]),) + block.shape[1:], block.dtype)  # reused
    for first in range(0, block.shape[0], rows):
        last = min(first + rows, block.shape[0])
        start, stop = max(first - reach, 0), min(last + reach, block.shape[0])
        scipy.ndimage.generic_filter(block[start:stop], function, size=size, footprint=footprint, mode=mode,
                                     cval=cval, origin=origin, output=flags[:stop - start])
        result[first:last] = flags[first - start:last - start]
    return result


def _register_capsule_reducer(capsule_type):
    """Pickling a capsule fails whatever is done; this makes the failure say, for the peak
    kernel's capsules (the module's own and the one scipy's LowLevelCallable wraps around it),
    what to ship instead. Other capsules keep the interpreter's own words."""
    try:
        import copyreg
    except ImportError:
        import copy_reg as copyreg
    copyreg.dispatch_table.setdefault(capsule_type, _refuse_capsule)


def _refuse_capsule(capsule):
    # A host without ctypes.pythonapi (PyPy) cannot tell whose a capsule is.
    if not _capsule_api() or _kernel_address(capsule) != _kernel_address(None):
        return capsule.__reduce_ex__(2)  # raises the interpreter's own error
    raise TypeError("cannot pickle a peak kernel's capsule: it holds the kernel's address and parameter block, "
                    "which mean nothing in another process. Ship the kernel's description instead: "
                    "talvor.array.peaks.peak_filter() on a dask array makes the kernel inside each task, and "
                    "talvor.array.peaks.peak_callable(threshold, fpeak) gives a LowLevelCallable that pickles "
                    "as (threshold, fpeak)")


_capsule_functions = []


def _capsule_api():
    """(PyCapsule_GetName, PyCapsule_GetPointer) through ctypes, with prototypes of their own (the
    shared ctypes.pythonapi entries stay as they are); empty where the host has no pythonapi."""
    if not _capsule_functions:
        try:
            import ctypes
            api = ctypes.pythonapi
        except (ImportError, AttributeError):
            return ()
        _capsule_functions.append(ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(("PyCapsule_GetName", api)))
        _capsule_functions.append(ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
            ("PyCapsule_GetPointer", api)))
    return _capsule_functions


def _kernel_address(capsule):
    """The pointer a capsule holds; for None, the peak kernel's own."""
    if capsule is None:
        from talvor.array.peaks import _kernels
        capsule = _kernels.kernel_peak_function()
    get_name, get_pointer = _capsule_api()
    return get_pointer(capsule, get_name(capsule))


try:  # where a capsule can be had without loading _kernels (CPython), the reducer is there at once
    import datetime as _datetime
    _register_capsule_reducer(type(_datetime.datetime_CAPI))
except AttributeError:
    pass
