# The native module's types, for type checkers.
from typing import SupportsFloat, SupportsIndex, SupportsInt, final

@final
class _Capsule:
    """The kernel's capsule (the host's PyCapsule, which it names no type for): the kernel and its
    parameter block, for scipy.LowLevelCallable."""

def kernel_peak_function(threshold: SupportsFloat | SupportsIndex = ...,
                         fpeak: SupportsInt | SupportsIndex = ...) -> _Capsule: ...
