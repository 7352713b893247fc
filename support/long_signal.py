"""The long synthetic signal of the demo's --samples runs and of the cluster benchmark.

A function of the sample index alone, so that every chunk of a dask array can be made where it is
filtered and the signal is the same however it is cut. Written in what Python 2.7 and 3 both read.
"""


def synthetic_block(index, numpy):
    """The long signal at the given sample indices: three waves of unrelated periods, rounded to
    two decimals so that neighbours tie now and then."""
    x = index.astype(numpy.float64)
    return numpy.round(numpy.sin(x * 0.0123) + 0.5 * numpy.sin(x * 0.731) + 0.25 * numpy.sin(x * 2.377), 2)
