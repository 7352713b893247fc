"""The command's built-in signals: a short example to read and draw, and a long synthetic signal
that is made chunk by chunk where it is filtered. Written in what Python 2.7 and 3 both read.
"""
import math


def example_signal():
    """200 samples: three broad humps with a faster ripple on them, rounded to two decimals so
    that some neighbours tie, and one ripple's crest flattened into four equal samples to show
    what fpeak lets through."""
    values = []
    for i in range(200):
        x = i / 200.0
        hump = math.sin(2 * math.pi * 3 * x) * (0.7 + 0.3 * math.sin(2 * math.pi * x))
        ripple = 0.2 * math.sin(2 * math.pi * 19 * x)
        values.append(round(hump + ripple, 2))
    values[149:153] = [0.6] * 4
    return values


def synthetic_block(index, numpy):
    """The long signal at the given sample indices (a numpy array of them): three waves of
    unrelated periods, rounded to two decimals so that neighbours tie now and then. A function of
    the index alone, so the signal is the same however it is cut into chunks."""
    x = index.astype(numpy.float64)
    return numpy.round(numpy.sin(x * 0.0123) + 0.5 * numpy.sin(x * 0.731) + 0.25 * numpy.sin(x * 2.377), 2)
