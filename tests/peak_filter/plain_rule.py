"""The peak rule and the modes stated plainly, for the tests of peak_filter's roads.

Each window is gathered sample by sample, its samples in the footprint's C order, the array's
ends extended by the mode as many times as the window needs, and judged by the rule of
support/peak_rule.py (the twin of tests/kernel/reference_rule.h). Lists of Python floats in,
lists of 0.0 and 1.0 out; no numpy. Written in what Python 2.7 and 3 both read.
"""
import itertools
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from peak_rule import source_index, verdict  # noqa: E402,F401  (the rule and the modes, stated once)


def offsets(extent, footprint):
    """The window's offsets from its first corner, in C order, where the footprint (a flat list
    of bools in C order, or None for the whole box) takes the sample."""
    box = list(itertools.product(*[range(e) for e in extent]))
    return box if footprint is None else [o for o, taken in zip(box, footprint) if taken]


def window_at(values, shape, element, extent, origin, taken, mode, cval):
    """The samples of the window of `element` (a tuple of indices) over the flat C-order
    `values` of an array of `shape`."""
    window = []
    for offset in taken:
        flat = 0
        for axis in range(len(shape)):
            j = source_index(element[axis] - extent[axis] // 2 - origin[axis] + offset[axis], shape[axis], mode)
            if j is None:
                break
            flat = flat * shape[axis] + j
        else:
            window.append(values[flat])
            continue
        window.append(cval)
    return window


def filtered(values, shape, extent, origin, footprint, mode, cval, threshold, fpeak):
    """The verdict of every element, flat in C order."""
    taken = offsets(extent, footprint)
    return [verdict(window_at(values, shape, element, extent, origin, taken, mode, cval), threshold, fpeak)
            for element in itertools.product(*[range(n) for n in shape])]
