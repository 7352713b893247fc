"""peak_filter on a dask array: a dask array equal, element for element, to the whole array
filtered at once.

Each chunk is filtered on the numpy road, one thread per task (dask's scheduler runs the tasks in
parallel), with its neighbours' samples as far as the window reaches, and the array's ends padded
as the native road extends them. Only numbers go to the workers: the window, the mode, cval and
the kernel's description; every task makes its own capsule. dask is never imported here: a dask
array can only come from a program that has imported it already.
"""
import math
import sys

from talvor.array.peaks import _callable, _numpy_road

# The boundary that dask's map_overlap pads the whole array's ends with, so that the padding is
# what the native road would have seen there. Mirror (d c b | a b c d | c b a) has no dask
# boundary: those ends are left unpadded, and the native road's own mirror runs on the end
# blocks, which start at the array's real ends.
DASK_BOUNDARIES = {"reflect": "reflect", "nearest": "nearest", "wrap": "periodic", "mirror": "none",
                   "constant": None}  # the constant's boundary is cval itself


def is_dask_array(value):
    dask_array = getattr(sys.modules.get("dask.array"), "Array", None)
    return dask_array is not None and isinstance(value, dask_array)


def peak_filter(array, description, arguments, output):
    """map_overlap with enough overlap for every window that a kept element sees: per axis, the
    window's reach beyond its element on the farther side (size // 2, widened by the origin's
    shift), taken on both sides because dask's boundaries are symmetric. An axis held in one
    chunk, or no longer than that reach, needs no overlap: there the task sees the whole axis."""
    if output is not None:
        raise TypeError("peak_filter() makes a new dask array from a dask array; output cannot be given")
    numpy = _numpy_road.numpy_module("peak_filter()")
    if array.ndim == 0:
        raise ValueError("peak_filter() filters arrays of one axis or more, not a single number")
    _numpy_road.checked_dtype(numpy, array.dtype)
    if any(math.isnan(length) for chunks in array.chunks for length in chunks):
        raise ValueError("peak_filter() needs the lengths of a dask array's chunks, and this one's are unknown "
                         "(as after boolean indexing): call its compute_chunk_sizes() first")
    extent, origin, footprint = _numpy_road.window(numpy, array.ndim, arguments)
    # cval as the native module reads it, read once: the kernel's threshold is read the same way.
    cval = _callable.kernel(arguments.cval, 0)[1][0] if arguments.mode == "constant" else 0.0
    depth, boundary, whole = {}, {}, {}
    for axis, (length, shift, samples, chunks) in enumerate(zip(extent, origin, array.shape, array.chunks)):
        reach = max(length // 2 + shift, length - 1 - length // 2 - shift)
        if len(chunks) > 1 and samples <= reach:
            whole[axis] = samples
        if len(chunks) == 1 or axis in whole:
            reach = 0
        depth[axis] = reach
        boundary[axis] = "none" if reach == 0 else cval if arguments.mode == "constant" else \
            DASK_BOUNDARIES[arguments.mode]
    if whole:
        array = array.rechunk(whole)
    dtype = numpy.dtype(array.dtype).newbyteorder("=")  # as the numpy road gives it
    if arguments.mode == "constant" and dtype != numpy.float64:
        # dask pads with cval in the array's own dtype, where the native road's windows hold cval
        # as a double (NaN in an int array, 1.5 in a float32 one): the blocks go as doubles, which
        # is what the native road makes of every sample anyway, and come back in the array's dtype.
        array = array.astype(numpy.float64)
    return array.map_overlap(_filter_block, depth=depth, boundary=boundary, dtype=dtype,
                             meta=numpy.empty((0,) * array.ndim, dtype),
                             window=(None if footprint is not None else extent, footprint, origin),
                             kernel=description, mode=arguments.mode, cval=cval, result_dtype=dtype)


def _filter_block(block, window, kernel, mode, cval, result_dtype):
    """One block of the dask road, on one thread; the native road releases the interpreter lock,
    so a worker process's other threads (which hand its chunks' edges to its peers) keep running."""
    from talvor.array.peaks import _arguments
    size, footprint, origin = window
    capsule, _ = _callable.kernel(*kernel)  # made here, in the task
    arguments = _arguments.FilterArguments(size, footprint, origin, mode, cval, 1)
    return _numpy_road.peak_filter(_numpy_road.numpy_module("peak_filter()"), block, capsule, arguments,
                                   result_dtype)
