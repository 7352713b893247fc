"""The native road for numpy arrays: the input, the window and the output made into what
_arrays.filter takes, and the call.

Every real dtype is read as it is, float16 and longdouble included; an input in the other byte
order is converted first. The output is written in place when the native module can write its
dtype (booleans, integers and floats of the native byte order), even when it is the input or
shares memory with it (the module then reads a copy of the input); any other dtype gets the
result through a scratch array and numpy.copyto. Everything that can be refused is refused
before the call, which itself checks everything again before it writes anything.
"""
from talvor.array.peaks import _arguments
from talvor.array.peaks._loaders import native

# The message of an input of no axis, on both roads that take numpy's arrays.
NOT_AN_ARRAY = "peak_filter() filters arrays of one axis or more, not a single number"


def peak_filter(numpy, input, description, arguments, output):
    """input filtered with the kernel of description, (threshold, fpeak)."""
    input = checked_input(numpy, input)
    if not input.dtype.isnative:
        input = input.astype(input.dtype.newbyteorder("="))
    extent, origin, footprint = window(numpy, input.ndim, arguments)
    result = new_output(numpy, input.shape, input.dtype, output)
    written = result if writable(result.dtype) else numpy.empty(input.shape, scratch_dtype(numpy, result.dtype))
    native("_arrays").filter(input, written, extent, origin, footprint, arguments.mode, arguments.cval,
                             description[0], description[1], arguments.workers)
    if written is not result:
        numpy.copyto(result, written, casting="unsafe")
    return result


def checked_input(numpy, input):
    input = numpy.asarray(input)
    checked_dtype(numpy, input.dtype)
    if input.ndim == 0:
        raise ValueError(NOT_AN_ARRAY)
    return input


def checked_dtype(numpy, dtype):
    dtype = numpy.dtype(dtype)
    if dtype.kind not in "biuf":  # named as numpy names it, cut as the caller's text is
        raise TypeError("peak_filter() filters arrays of real numbers, not of %.*s" % (_arguments.LONGEST_SHOWN, dtype))


def window(numpy, ndim, arguments):
    """(extent, origin, footprint) for an array of ndim axes, the footprint a C-contiguous array
    of booleans or None."""
    footprint = arguments.footprint
    if footprint is not None:
        footprint = numpy.asarray(footprint, dtype=bool)
        if footprint.ndim == ndim and not footprint.any():
            raise ValueError(_arguments.EMPTY_FOOTPRINT)
    extent, origin = _arguments.window(ndim, None if footprint is None else footprint.shape, arguments)
    return extent, origin, None if footprint is None else numpy.ascontiguousarray(footprint)


def new_output(numpy, shape, dtype, output):
    """The array that peak_filter returns: output itself when it is an array (of this shape,
    writable), else a new array of output's dtype, or of dtype when output is None."""
    if output is None:
        return numpy.empty(shape, dtype)
    if isinstance(output, numpy.ndarray):
        if output.shape != shape:
            raise ValueError("output has the shape %r and the input %r" % (output.shape, shape))
        if not output.flags.writeable:
            raise ValueError("output is read-only")
        return output
    if isinstance(output, (type, numpy.dtype) + _arguments.TEXT_TYPES):
        return numpy.empty(shape, numpy.dtype(output))
    raise TypeError("output must be None, a dtype or a numpy array of the input's shape, not %s"
                    % _arguments.shown(output))


def writable(dtype):
    """Whether the native module writes this dtype itself."""
    return dtype.kind in "biuf" and dtype.isnative


def scratch_dtype(numpy, dtype):
    """What the native module writes for an output of a dtype it cannot write: the same numbers
    in the native byte order, else doubles."""
    return dtype.newbyteorder("=") if dtype.kind in "biuf" else numpy.dtype(numpy.float64)
