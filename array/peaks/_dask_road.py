"""peak_filter on a dask array: a dask array equal, element for element, to the whole array
filtered at once.

Each chunk is filtered on the numpy road, one thread per task (dask's scheduler runs the tasks in
parallel), and sees its neighbours' samples as far as the window reaches. Where only one axis
needs them (every 1-D signal), a chunk's task filters the chunk itself, read where it lies, and
mends the few elements at each of its ends from short pieces made of its own end and the
neighbours' edges, which are all that goes from one worker to another; the array's real ends are
extended by the native road itself. Where windows cross chunks along several axes, dask's
map_overlap pads and concatenates the chunks, with the array's ends padded as the native road
extends them. A chunk's result that is let go leaves its memory to the next one's (below). Only
numbers go to the workers: the window, the mode, cval and the kernel's description, which every
task hands to the native road. dask is never imported here before a dask array comes in: one can only
come from a program that has imported dask already.
"""
import bisect
import collections
import functools
import itertools
import math
import operator
import sys
import weakref

from talvor.array.peaks import _arguments, _numpy_road
from talvor.array.peaks._loaders import native, numpy_module

# The boundary that dask's map_overlap pads the whole array's ends with, by mode, so that the padding is
# what the native road would have seen there. Mirror (d c b | a b c d | c b a) has no dask
# boundary: those ends are left unpadded, and the native road's own mirror runs on the end
# blocks, which start at the array's real ends.
DASK_BOUNDARIES = {"reflect": "reflect", "nearest": "nearest", "wrap": "periodic", "mirror": "none",
                   "constant": None}  # the constant's boundary is cval itself


def is_dask_array(value):
    dask_array = getattr(sys.modules.get("dask.array"), "Array", None)
    return dask_array is not None and isinstance(value, dask_array)


def peak_filter(array, description, arguments, output):
    """The overlap that every kept element's window needs: per axis, the window's reach beyond
    its element on the farther side (size // 2, widened by the origin's shift), taken on both
    sides. An axis held in one chunk, or no longer than that reach, needs none: there the task
    sees the whole axis."""
    if output is not None:
        raise TypeError("peak_filter() makes a new dask array from a dask array; output cannot be given")
    numpy = numpy_module("peak_filter()")
    if array.ndim == 0:
        raise ValueError(_numpy_road.NOT_AN_ARRAY)
    _numpy_road.checked_dtype(numpy, array.dtype)
    if any(math.isnan(length) for chunks in array.chunks for length in chunks):
        raise ValueError("peak_filter() needs the lengths of a dask array's chunks, and this one's are unknown "
                         "(as after boolean indexing): call its compute_chunk_sizes() first")
    extent, origin, footprint = _numpy_road.window(numpy, array.ndim, arguments)
    # cval as the native module reads it, read once, here: the tasks get a float.
    cval = native("_arrays").as_double(arguments.cval) if _arguments.MODES[arguments.mode] == "constant" else 0.0
    depth, whole = {}, {}
    for axis, (length, shift, samples, chunks) in enumerate(zip(extent, origin, array.shape, array.chunks)):
        reach = max(length // 2 + shift, length - 1 - length // 2 - shift)
        if len(chunks) > 1 and samples <= reach:
            whole[axis] = samples
        depth[axis] = 0 if len(chunks) == 1 or axis in whole else reach
    if whole:
        array = array.rechunk(whole)
    dtype = numpy.dtype(array.dtype).newbyteorder("=")  # as the numpy road gives it
    parameters = dict(window=(None if footprint is not None else extent, footprint, origin), kernel=description,
                      mode=arguments.mode, cval=cval, result_dtype=dtype)
    meta = numpy.empty((0,) * array.ndim, dtype)
    crossed = [axis for axis in range(array.ndim) if depth[axis]]
    if len(crossed) > 1:
        return _overlapped(numpy, array, depth, parameters, meta)
    axis = crossed[0] if crossed else 0
    return _with_edges(array, axis, depth[axis], parameters, meta)


def _with_edges(array, axis, reach, parameters, meta):
    """One task per chunk, given the chunk itself and, along axis, the samples within reach
    before and after it (as the mode extends the array at its ends for wrap; for the other modes
    the pieces stop at the array's ends, where the native road extends them itself). The samples
    on each side are a dask array of their own, a block beside each chunk, cut from the
    neighbours by tasks of their own, so that only those samples go to the chunk's worker. The
    filter is a blockwise map of the three, which dask fuses with what follows it chunk by chunk
    (a count, a sum): a chunk's flags need not wait in memory for another task."""
    import dask.array
    import dask.base
    token = dask.base.tokenize(array.name, axis, reach, parameters)
    starts = [0]
    for length in array.chunks[axis]:
        starts.append(starts[-1] + length)
    before = _edge(array, axis, reach, parameters["mode"], starts, "before", token)
    after = _edge(array, axis, reach, parameters["mode"], starts, "after", token)
    return dask.array.map_blocks(_filter_with_edges, array, before, after, name="peak_filter-" + token,
                                 chunks=array.chunks, dtype=meta.dtype, meta=meta, axis=axis,
                                 reach=reach, **parameters)


def _edge(array, axis, reach, mode, starts, side, token):
    """The samples within reach of each chunk on one side along axis, a block for each chunk: a
    piece of one neighbour, or pieces of several joined, or none (at an array's end, and where a
    chunk is empty), as an empty block of the chunk itself."""
    import dask.array
    from dask.array.utils import meta_from_array
    from dask.highlevelgraph import HighLevelGraph
    name, piece_name = "peak_filter-%s-%s" % (side, token), "peak_filter-edge-" + token
    samples, tasks, lengths = starts[-1], {}, []
    for block in range(len(starts) - 1):
        start, stop = starts[block], starts[block + 1]
        first, last = (start - reach, start) if side == "before" else (stop, stop + reach)
        pieces = []
        if reach and start < stop:
            wrapped = _arguments.MODES[mode] == "wrap"
            for lo, hi in _periodic(first, last, samples) if wrapped else [(max(first, 0), min(last, samples))]:
                pieces.extend(_pieces(starts, lo, hi))
        lengths.append(sum(high - low for _, (low, high) in pieces))
        for index in itertools.product(*(range(len(chunks)) if a != axis else [block]
                                         for a, chunks in enumerate(array.chunks))):
            def source_key(source):
                return (array.name,) + index[:axis] + (source,) + index[axis + 1:]
            if not pieces:
                tasks[(name,) + index] = (operator.getitem, source_key(block), _along(axis, 0, 0))
            elif len(pieces) == 1:
                source, local = pieces[0]
                tasks[(name,) + index] = (operator.getitem, source_key(source), _along(axis, *local))
            else:
                keys = []
                for source, local in pieces:
                    key = (piece_name,) + index[:axis] + (source,) + index[axis + 1:] + local
                    tasks[key] = (operator.getitem, source_key(source), _along(axis, *local))
                    keys.append(key)
                tasks[(name,) + index] = (_joined, keys, axis)
    chunks = array.chunks[:axis] + (tuple(lengths),) + array.chunks[axis + 1:]
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=[array])
    return dask.array.Array(graph, name, chunks, meta=meta_from_array(array))


def _joined(pieces, axis):
    return numpy_module("peak_filter()").concatenate(pieces, axis)


def _periodic(first, last, samples):
    """The samples first to last of the array repeated without end, as ranges of the array:
    at most two, since the reach is shorter than the axis."""
    first, last = first % samples, (last - 1) % samples + 1
    return [(first, last)] if first < last else [(first, samples), (0, last)]


def _pieces(starts, lo, hi):
    """(chunk, (first, last) within it) for each chunk that holds samples lo to hi."""
    block = bisect.bisect_right(starts, lo) - 1
    while lo < hi:
        stop = min(hi, starts[block + 1])
        if lo < stop:
            yield block, (lo - starts[block], stop - starts[block])
        lo, block = stop, block + 1


def _along(axis, first, last):
    return (slice(None),) * axis + (slice(first, last),)


def _filter_with_edges(block, before, after, axis, reach, window, kernel, mode, cval, result_dtype):
    """The block filtered on its own, then its first and last reach elements along axis filtered
    again within pieces of 2 * reach of the block's samples and the neighbours' samples before or
    after them: every window of a kept element lies in its piece, or crosses the array's real end
    there, which the piece shares. A block no longer than 2 * reach is filtered whole with its
    neighbours' samples."""
    numpy = numpy_module("peak_filter()")
    filtered = functools.partial(_filter_block, window=window, kernel=kernel, mode=mode, cval=cval,
                                 result_dtype=result_dtype)
    length, ahead, behind = block.shape[axis], before.shape[axis], after.shape[axis]
    if length <= 2 * reach:
        whole = filtered(numpy.concatenate([before, block, after], axis) if ahead or behind else block)
        return whole[_along(axis, ahead, ahead + length)]
    result = filtered(block, output=_recycled_empty(numpy, block.shape, result_dtype))
    if ahead:
        head = filtered(numpy.concatenate([before, block[_along(axis, 0, 2 * reach)]], axis))
        result[_along(axis, 0, reach)] = head[_along(axis, ahead, ahead + reach)]
    if behind:
        tail = filtered(numpy.concatenate([block[_along(axis, length - 2 * reach, length)], after], axis))
        result[_along(axis, length - reach, length)] = tail[_along(axis, reach, 2 * reach)]
    return result


def _overlapped(numpy, array, depth, parameters, meta):
    """map_overlap, for windows that cross chunks along several axes."""
    mode, cval = _arguments.MODES[parameters["mode"]], parameters["cval"]
    boundary = {axis: "none" if reach == 0 else cval if mode == "constant" else DASK_BOUNDARIES[mode]
                for axis, reach in depth.items()}
    if mode == "constant" and array.dtype != numpy.float64:
        # dask pads with cval in the array's own dtype, where the native road's windows hold cval
        # as a double (NaN in an int array, 1.5 in a float32 one): the blocks go as doubles, which
        # is what the native road makes of every sample anyway, and come back in the array's dtype.
        array = array.astype(numpy.float64)
    return array.map_overlap(_filter_block, depth=depth, boundary=boundary, dtype=meta.dtype, meta=meta,
                             **parameters)


def _filter_block(block, window, kernel, mode, cval, result_dtype, output=None):
    """One block of the dask road, on one thread; the native road releases the interpreter lock,
    so a worker process's other threads (which hand its chunks' edges to its peers) keep running."""
    size, footprint, origin = window
    arguments = _arguments.FilterArguments(size, footprint, origin, mode, cval, 1)
    return _numpy_road.peak_filter(numpy_module("peak_filter()"), block, kernel, arguments,
                                   result_dtype if output is None else output)


# A block's result that a task counts or sums and lets go (the usual use of a chunk's flags)
# leaves its memory to the next task's result: fresh memory costs the system's clearing of every
# page first, a fifth of a block's time where 8 worker processes share the memory. The result
# lies in a ctypes array over the memory, which every view of the result keeps alive; when the
# last of them goes, the memory comes back here. A process keeps at most RECYCLED_MOST blocks'
# memory that no result uses, the most recently given back first, and only of blocks of
# RECYCLED_LEAST bytes or more.
RECYCLED_LEAST, RECYCLED_MOST = 1 << 22, 2
_recycled = collections.deque()  # its appends and pops need no lock


def _recycled_empty(numpy, shape, dtype):
    nbytes = dtype.itemsize
    for length in shape:
        nbytes *= length
    if nbytes < RECYCLED_LEAST:
        return numpy.empty(shape, dtype)
    import ctypes
    try:
        memory = _recycled.pop()
    except IndexError:
        memory = None
    if memory is None or not nbytes <= memory.nbytes <= 2 * nbytes:
        memory = numpy.empty(nbytes, numpy.uint8)  # another size is let go
    owner = (ctypes.c_char * nbytes).from_buffer(memory)
    finalizer = weakref.finalize(owner, _give_back, memory)
    finalizer.atexit = False
    return numpy.frombuffer(owner, dtype).reshape(shape)


def _give_back(memory):
    _recycled.append(memory)
    while len(_recycled) > RECYCLED_MOST:
        try:
            _recycled.popleft()
        except IndexError:
            break
