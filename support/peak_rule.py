"""The peak rule and the modes stated plainly in Python, for the tests, benchmarks and demo tests
that judge verdicts window by window. It is the twin of tests/kernel/reference_rule.h, the rule's one
statement, which every road of the kernel is tested against; a change of the rule changes both.

Windows are sequences of floats; verdicts are 0.0 or 1.0. No numpy. Written in what Python 2.7
and 3 both read.
"""
import math

INT32_MIN = -2 ** 31
INT32_MAX = 2 ** 31 - 1


def plateau_tolerance(fpeak):
    """The widest plateau that fpeak admits, in equal neighbouring pairs: fpeak truncated toward
    zero, or INT32_MIN, which admits none, when that is no 32-bit integer (NaN and the infinities
    among them)."""
    if math.isnan(fpeak) or math.isinf(fpeak):
        return INT32_MIN
    whole = int(math.trunc(fpeak))
    return whole if INT32_MIN <= whole <= INT32_MAX else INT32_MIN


def verdict(window, threshold, fpeak):
    """1.0 when the window's middle sample, window[len(window) // 2], is its peak, else 0.0: it is
    at least the threshold (a NaN on either side passes), the plateau of equal neighbours that
    holds it is at most plateau_tolerance(fpeak) pairs wide, and the window rises strictly up to
    the plateau and falls strictly after it. A window of no samples holds no peak."""
    n = len(window)
    if n < 1:
        return 0.0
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
    return 1.0 if right - left <= plateau_tolerance(fpeak) else 0.0


def source_index(index, length, mode):
    """The sample of an axis of `length` samples that position `index` (any int) of the axis
    extended by the mode reads, or None for the constant. Each mode repeats for as far as a window
    reaches, so this covers windows wider than the axis too."""
    if 0 <= index < length:
        return index
    if mode == "reflect":  # d c b a | a b c d | d c b a, a period of 2 * length
        j = index % (2 * length)
        return j if j < length else 2 * length - 1 - j
    if mode == "mirror":  # d c b | a b c d | c b a, a period of 2 * length - 2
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
