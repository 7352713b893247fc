"""Peak tests for windowed filters.

`peak_filter` marks the peaks of an array (numpy, dask on Python 3, or array.array('d') where
numpy is missing) with the native peak kernel, run over the whole array by the `_arrays` module;
`peak_callable` is that kernel as a scipy.LowLevelCallable; `_kernels.kernel_peak_function` makes
the kernel's capsule. Importing the package needs neither numpy, scipy nor dask and loads neither
native module.
"""
from .filters import KERNEL_SIGNATURE, peak_callable, peak_filter
