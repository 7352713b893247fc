"""The native road without numpy: a 1-D array.array('d') in, one out.

The Python 2.7 hosts here have no numpy; there the doubles of an array.array are what the native
module reads and writes (through the old-style buffer, which is all that array.array has on 2.7).
The footprint is a sequence of bools, one per sample of the window. Every mode, origin and size
works as on the numpy road.
"""
import numbers
import sys

from talvor.array.peaks import _arguments
from talvor.array.peaks._loaders import native


def accepts(value):
    """Whether value is what this road takes: an array.array (the type itself) of doubles. The
    array module is not imported for the question: without it there is no such array."""
    array = sys.modules.get("array")
    return array is not None and type(value) is array.array and value.typecode == "d"


def peak_filter(input, description, arguments, output):
    """input filtered with the kernel of description, (threshold, fpeak)."""
    import array
    flags = None if arguments.footprint is None else footprint_flags(arguments.footprint)
    extent, origin = _arguments.window(1, None if flags is None else (len(flags),), arguments)
    length = len(input)
    if output is None:
        output = array.array("d", [0.0]) * length
    elif len(output) != length:
        raise ValueError("output has %d samples and the input %d" % (len(output), length))
    native("_arrays").filter(input, output, extent, origin, flags, arguments.mode, arguments.cval, description[0],
                             description[1], arguments.workers)
    return output


def footprint_flags(footprint):
    """The footprint as bytes, 1 where the window takes the sample: each item read once, as
    numpy's bool conversion reads a number."""
    if isinstance(footprint, _arguments.TEXT_TYPES):
        items = None
    else:
        try:
            items = iter(footprint)
        except TypeError:
            items = None
    if items is None:
        raise TypeError("footprint must be a sequence of bools, not %s" % _arguments.shown(footprint))
    flags = bytearray()
    for item in items:
        if not isinstance(item, numbers.Number):
            if hasattr(item, "__iter__") or hasattr(item, "__getitem__"):
                raise ValueError("footprint has more axes than the array's one")
            raise TypeError("footprint must be a sequence of bools, not of %s" % _arguments.shown(item))
        flags.append(1 if item else 0)
    if not any(flags):
        raise ValueError(_arguments.EMPTY_FOOTPRINT)
    return flags
