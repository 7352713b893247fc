"""peak_filter's arguments past the input and the output, checked before any array is looked at.

checked() judges what needs neither numpy nor the array: the mode, cval's kind, size and origin
(each read once, so a one-shot iterator is taken as generic_filter takes it), the choice of size
or footprint, and workers. window() judges the rest against the array's number of axes, for the
roads. shown() is how every message of the package names a caller's object. Nothing here imports
numpy or the native modules.
"""
import numbers
import operator
import os

# The modes, written here alone, in the order of the filter's own (peaks::boundary in
# array_filter.h): the native module takes a mode as its number in this tuple.
MODES = ("reflect", "mirror", "nearest", "wrap", "constant")

TEXT_TYPES = (str, type(u""))

# What shown() gives by its value (text cut to LONGEST_SHOWN characters): the host's own numbers
# and text, never a subclass, whose __repr__ is the caller's code.
INT_TYPES = tuple(set([int, type(2 ** 64)]))
NUMBER_TYPES = INT_TYPES + (float, complex, bool)
SHOWN_TEXT_TYPES = tuple(set([str, type(u""), bytes]))
LONGEST_SHOWN = 100

# The message of a footprint that takes no sample, on every road.
EMPTY_FOOTPRINT = "footprint must hold at least one True"

# The native module takes workers as a C int.
MOST_WORKERS = 2 ** 31 - 1


class FilterArguments(object):
    """The checked arguments: size and origin as an int or a tuple of ints (size None when a
    footprint is given), the footprint as the caller gave it, mode the number of one of MODES,
    cval as the caller gave it (the native module reads it as a C double), workers a count of
    threads from 1 to MOST_WORKERS."""

    __slots__ = ("size", "footprint", "origin", "mode", "cval", "workers")

    def __init__(self, size, footprint, origin, mode, cval, workers):
        self.size = size
        self.footprint = footprint
        self.origin = origin
        self.mode = mode
        self.cval = cval
        self.workers = workers


def checked(size, footprint, mode, cval, origin, workers):
    mode = checked_mode(mode)
    # Exact ints and floats are told by their type first, here and for workers, size and origin:
    # isinstance against the abstract classes is slow enough to count on small arrays.
    if type(cval) is not float and type(cval) is not int and (isinstance(cval, TEXT_TYPES) or
                                                              not isinstance(cval, numbers.Real)):
        raise TypeError("cval must be a real number, not %s" % shown(cval))
    if size is None and footprint is None:
        raise TypeError("peak_filter() needs a size or a footprint")
    if size is not None and footprint is not None:
        raise TypeError("peak_filter() takes a size or a footprint, not both")
    if size is not None:
        size = _ints(size, "size")
        if any(value < 1 for value in _as_tuple(size)):
            raise ValueError("size must be at least 1 on every axis, not %s" % shown(size))
    origin = _ints(origin, "origin")
    return FilterArguments(size, footprint, origin, mode, cval, checked_workers(workers))


def checked_mode(mode):
    """The number in MODES of the name that mode equals."""
    if isinstance(mode, TEXT_TYPES):
        for number, name in enumerate(MODES):
            if mode == name:
                return number
    raise ValueError("mode must be one of %s, not %s" % (", ".join(repr(m) for m in MODES), shown(mode)))


def checked_workers(workers):
    """workers as scipy.fft reads it: a count of threads, or -k for every core but k - 1
    (os.cpu_count() + 1 - k); 0 and counts beyond the cores or a C int are refused. The filter
    starts at most its own cap of threads (docs/reference.md says it), whatever the count."""
    if not is_int(workers):
        raise TypeError("workers must be an int (a number of threads, -1 for every core), not %s" % shown(workers))
    count = operator.index(workers)
    if count == 0:
        raise ValueError("workers must not be 0: give a number of threads, or -1 for every core")
    if count < 0:
        cores = cpu_count()
        if count < -cores:
            raise ValueError("workers %s is out of range: this machine has %d cores, so it must not be less than %d"
                             % (shown(count), cores, -cores))
        count += cores + 1
    if count > MOST_WORKERS:
        raise ValueError("workers %s is out of range: it must not be more than %d" % (shown(count), MOST_WORKERS))
    return count


def cpu_count():
    counter = getattr(os, "cpu_count", None)
    if counter is None:  # Python 2.7
        import multiprocessing
        counter = multiprocessing.cpu_count
    try:
        return counter() or 1
    except NotImplementedError:
        return 1


def window(ndim, footprint_shape, arguments):
    """(extent, origin): one int per axis of an array of ndim axes, the extent the footprint's
    shape when there is one; the origin must keep the window on its element."""
    if footprint_shape is not None:
        if len(footprint_shape) != ndim:
            raise ValueError("footprint has %d axes and the array %d" % (len(footprint_shape), ndim))
        extent = tuple(footprint_shape)
    else:
        extent = _per_axis(arguments.size, ndim, "size")
    origin = _per_axis(arguments.origin, ndim, "origin")
    for axis, (length, shift) in enumerate(zip(extent, origin)):
        if not -(length // 2) <= shift <= (length - 1) // 2:
            raise ValueError("origin %d on axis %d moves the window of %d samples off its element: it must lie "
                             "from %d to %d" % (shift, axis, length, -(length // 2), (length - 1) // 2))
    return extent, origin


def shown(value):
    """value as a message names it: the host's own numbers and text by their value (text cut at
    LONGEST_SHOWN characters, an int of more digits by its size), tuples of them item by item, cut
    alike, and anything else by its type, so that no caller's __repr__ runs and no message holds a
    whole array."""
    kind = type(value)
    if kind in NUMBER_TYPES:
        if kind in INT_TYPES:  # as %d shows it: no L of a long on 2
            if not -10 ** LONGEST_SHOWN < value < 10 ** LONGEST_SHOWN:
                return "an int of %d bits" % value.bit_length()
            return "%d" % value
        return repr(value)
    if kind in SHOWN_TEXT_TYPES:
        return repr(value[:LONGEST_SHOWN]) + ("..." if len(value) > LONGEST_SHOWN else "")
    if kind is tuple:
        parts, length = [], 2
        for item in value:
            if length > LONGEST_SHOWN:
                parts.append("...")
                break
            parts.append(shown(item))
            length += len(parts[-1]) + 2
        return "(%s%s)" % (", ".join(parts), "," if len(parts) == 1 else "")
    return _type_name(kind)


# A type's own name, read past any metaclass (whose __name__ would be the caller's code).
_type_name = type.__dict__["__name__"].__get__


def is_int(value):
    return type(value) is int or (isinstance(value, numbers.Integral) and not isinstance(value, bool))


def _ints(value, name):
    """value read once: an int, or a tuple of ints from any iterable of them."""
    if is_int(value):
        return operator.index(value)
    if isinstance(value, TEXT_TYPES):
        items = None
    else:
        try:
            items = iter(value)
        except TypeError:
            items = None
    if items is None:
        raise TypeError("%s must be an int or a sequence of ints, not %s" % (name, shown(value)))
    values = tuple(items)
    for position, item in enumerate(values):
        if not is_int(item):
            raise TypeError("%s must be an int or a sequence of ints; item %d is %s" % (name, position, shown(item)))
    return tuple(operator.index(item) for item in values)


def _as_tuple(value):
    return value if isinstance(value, tuple) else (value,)


def _per_axis(value, ndim, name):
    if not isinstance(value, tuple):
        return (value,) * ndim
    if len(value) != ndim:
        raise ValueError("%s has %d entries and the array %d axes" % (name, len(value), ndim))
    return value
