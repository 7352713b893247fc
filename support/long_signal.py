"""The long synthetic signal of the command's --samples runs and of the cluster benchmark: the
package's own, so that the benchmark filters the signal the command does.
"""
from talvor.array.peaks._signals import synthetic_block  # noqa: F401
