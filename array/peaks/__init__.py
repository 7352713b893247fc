"""Peak tests for windowed filters.

`peak_filter` marks the peaks of an array (numpy, or dask on Python 3) with the native peak kernel
under scipy.ndimage.generic_filter; `peak_callable` is that kernel as a scipy.LowLevelCallable;
`_kernels.kernel_peak_function` makes the kernel's capsule. Importing the package needs neither
scipy nor dask and does not load `_kernels`.
"""
from .filters import KERNEL_SIGNATURE, peak_callable, peak_filter
