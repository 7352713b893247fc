"""peak_filter on an xarray.DataArray: the window said by dimension name, and the result a
DataArray with the input's dims, coordinates, name and attributes.

size and origin may be dicts keyed by dimension name (a dimension left out: a window of 1, an
origin of 0), mode a dict that names one mode (peak_filter has one for all axes), and footprint
a DataArray whose dims name the axes it spans. They are made positional here, in the order of
the input's dims, and go with the DataArray's data, numpy or dask, to the public peak_filter:
every other check and every road is peak_filter's own, and a dask-backed DataArray stays lazy.
What the names can get wrong is refused here, before peak_filter is called; a message names a
dimension as written where it is a str, anything else of the caller's by its type. xarray is
never imported: a DataArray can only come from a program that has imported it already.
"""
import operator
import sys

from talvor.array.peaks._arguments import TEXT_TYPES, is_int, shown

try:
    from collections.abc import Mapping
except ImportError:  # Python 2.7
    from collections import Mapping


def is_data_array(value):
    data_array = getattr(sys.modules.get("xarray"), "DataArray", None)
    return data_array is not None and isinstance(value, data_array)


def peak_filter(filtered, array, size, footprint, threshold, fpeak, mode, cval, origin, output, workers):
    """filtered is the public peak_filter, which takes the positional arguments made here."""
    dims = tuple(array.dims)
    axes = dict((dim, axis) for axis, dim in enumerate(dims))
    if isinstance(size, Mapping):
        size = _per_axis(size, "size", dims, axes, 1)
    if isinstance(origin, Mapping):
        origin = _per_axis(origin, "origin", dims, axes, 0)
    if is_data_array(footprint):
        footprint = _footprint(footprint, dims, axes)
    if isinstance(mode, Mapping):
        mode = _one_mode(mode, dims, axes)
    written = output
    if is_data_array(output):
        if tuple(output.dims) != dims:
            raise ValueError("output is a DataArray of the dims %s, and the input's are %s"
                             % (_names(output.dims), _names(dims)))
        written = output.data
    result = filtered(array.data, size=size, footprint=footprint, threshold=threshold, fpeak=fpeak, mode=mode,
                      cval=cval, origin=origin, output=written, workers=workers)
    if written is not output:
        return output
    return sys.modules["xarray"].DataArray(result, coords=array.coords, dims=dims, name=array.name,
                                           attrs=dict(array.attrs))


def _per_axis(values, name, dims, axes, default):
    """A tuple of one int per axis from a dict of ints by dimension name, read once."""
    per_axis = [default] * len(dims)
    for dim, value in list(values.items()):
        axis = _axis(dim, name + " names", axes, dims)
        if not is_int(value):
            raise TypeError("%s[%s] must be an int, not %s" % (name, _name(dim), type(value).__name__))
        per_axis[axis] = operator.index(value)
    return tuple(per_axis)


def _footprint(footprint, dims, axes):
    """The footprint's values with an axis for each of the input's dims, in their order: of its
    own length where the footprint spans that dim, else of 1."""
    spanned = tuple(footprint.dims)
    for dim in spanned:
        _axis(dim, "footprint spans", axes, dims)
    spanned = set(spanned)
    values = footprint.transpose(*[dim for dim in dims if dim in spanned]).values
    return values.reshape(tuple(footprint.sizes[dim] if dim in spanned else 1 for dim in dims))


def _one_mode(modes, dims, axes):
    """The one mode that every entry of the dict names, for all axes."""
    chosen = None
    for dim, mode in list(modes.items()):
        _axis(dim, "mode names", axes, dims)
        if not isinstance(mode, TEXT_TYPES):
            raise TypeError("mode[%s] must be a str, not %s" % (_name(dim), type(mode).__name__))
        if chosen is not None and mode != chosen:
            raise ValueError("mode names %s and %s: peak_filter() takes one mode for all dimensions"
                             % (_name(chosen), _name(mode)))
        chosen = mode
    if chosen is None:
        raise ValueError("mode is an empty dict: name one mode, for all dimensions")
    return chosen


def _axis(dim, said, axes, dims):
    axis = axes.get(dim)
    if axis is None:
        raise ValueError("%s the dimension %s, which the DataArray lacks: its dims are %s"
                         % (said, _name(dim), _names(dims)))
    return axis


def _name(key):
    """A dimension's name (or a mode) as written where it is a str; anything else by its type,
    since its repr is the caller's code."""
    return shown(key) if type(key) in TEXT_TYPES else "of type %s" % type(key).__name__


def _names(dims):
    return "(%s)" % ", ".join(_name(dim) for dim in dims) if dims else "()"
