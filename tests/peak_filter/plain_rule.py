"""The peak rule and the modes stated plainly, for the tests of peak_filter's roads.

Each window is gathered sample by sample, its samples in the footprint's C order, the array's
ends extended by the mode as many times as the window needs, and judged by the rule as the README
states it. Lists of Python floats in, lists of 0.0 and 1.0 out; no numpy. Written in what Python
2.7 and 3 both read.
"""
import itertools


def source_index(index, length, mode):
    """The sample of an axis of `length` samples that index `index` (any int) reads, or None for
    the constant."""
    if 0 <= index < length:
        return index
    if mode == "reflect":  # d c b a | a b c d | d c b a, period 2 * length
        j = index % (2 * length)
        return j if j < length else 2 * length - 1 - j
    if mode == "mirror":  # d c b | a b c d | c b a, period 2 * length - 2
        if length == 1:
            return 0
        j = index % (2 * length - 2)
        return j if j < length else 2 * length - 2 - j
    if mode == "nearest":
        return 0 if index < 0 else length - 1
    if mode == "wrap":
        return index % length
    if mode == "constant":
        return None
    raise ValueError(mode)


def verdict(window, threshold, fpeak):
    """1.0 when the middle sample of the window is its peak, else 0.0; IEEE comparisons."""
    n = len(window)
    m = n // 2
    if threshold > window[m]:
        return 0.0
    left = m
    while left > 0 and window[left - 1] == window[left]:
        left -= 1
    right = m
    while right < n - 1 and window[right + 1] == window[right]:
        right += 1
    for i in range(left):
        if window[i] >= window[i + 1]:
            return 0.0
    for k in range(right, n - 1):
        if window[k + 1] >= window[k]:
            return 0.0
    return 1.0 if right - left <= fpeak else 0.0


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
