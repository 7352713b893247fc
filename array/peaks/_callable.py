"""The peak kernel's parameters, its capsule, and the kernel as scipy's LowLevelCallable.

description(threshold, fpeak) reads the two numbers with _arrays.kernel_description, as
_kernels.kernel_peak_function reads them into its block, with its errors: those numbers make the
same kernel again anywhere, and are all that peak_filter gives the native road and ships to other
processes. peak_callable makes the capsule from them. A capsule holds addresses of its own
process, so pickling one fails; once a first description is made here, pickling a peak kernel's
capsule, or scipy's LowLevelCallable around one, fails in words that say what to ship instead,
and other capsules keep the interpreter's own words.

A peak kernel's capsule is told from the others by its pointer, the kernel's address in _kernels:
the refusals keep that address, read (with _arrays.capsule_pointer) from one capsule that
_kernels makes when they are put in place, and compare every capsule's pointer with it.
"""
import sys
import threading

from talvor.array.peaks._loaders import native, unavailable

KERNEL_SIGNATURE = "int (double *, intptr_t, double *, void *)"

# Made once, by the first thread to get here: the kernel's address, the copyreg entries of the
# refusals and the LowLevelCallable subclass.
_made = {}
_making = threading.Lock()


def description(threshold, fpeak):
    """(threshold, fpeak) as the kernel's block would hold them, a float and an int."""
    numbers = native("_arrays").kernel_description(threshold, fpeak)
    if "capsule reducer" not in _made or ("callable reducer" not in _made and "scipy" in sys.modules):
        _register_reducers()
    return numbers


def peak_callable(threshold=0.0, fpeak=1):
    """The peak kernel for threshold and fpeak, as the scipy.LowLevelCallable that
    generic_filter(input, function, ...) takes. It pickles as the numbers its kernel holds,
    (threshold, fpeak), and is made again wherever it is unpickled."""
    numbers = description(threshold, fpeak)
    scipy = _scipy("peak_callable()")
    if "callable reducer" not in _made:  # scipy may have come only now
        _register_reducers()
    return _callable_type(scipy)(native("_kernels").kernel_peak_function(*numbers), numbers)


def _scipy(caller):
    try:
        import numpy  # noqa: F401  (scipy's own need, named in the message)
        import scipy
        import scipy.ndimage  # noqa: F401
        scipy.LowLevelCallable  # scipy before 0.19 cannot take a native kernel
    except (ImportError, AttributeError) as error:
        raise unavailable(
            caller, "numpy and scipy 0.19 or newer (scipy.ndimage.generic_filter, scipy.LowLevelCallable)", error,
            "scipy")
    return scipy


def _callable_type(scipy):
    """A LowLevelCallable that keeps the description it was made from and pickles as that."""
    if "callable" not in _made:
        with _making:
            if "callable" not in _made:
                class PeakCallable(scipy.LowLevelCallable):
                    def __new__(cls, capsule, description):
                        made = scipy.LowLevelCallable.__new__(cls, capsule, signature=KERNEL_SIGNATURE)
                        made.description = description
                        return made

                    def __reduce__(self):
                        return peak_callable, self.description

                    def __repr__(self):
                        return "peak_callable(threshold=%r, fpeak=%r)" % self.description

                PeakCallable.__module__ = __name__
                _made["callable"] = PeakCallable
    return _made["callable"]


def _register_reducers():
    """The refusals, in copyreg's table: for the capsule type, and for scipy's LowLevelCallable
    once scipy is there (the capsule inside one has a name, the signature; the LowLevelCallable
    keeps the kernel's own capsule as its function)."""
    try:
        import copyreg
    except ImportError:
        import copy_reg as copyreg
    low_level_callable = getattr(sys.modules.get("scipy"), "LowLevelCallable", None)
    with _making:
        if "capsule reducer" not in _made:
            capsule = native("_kernels").kernel_peak_function()
            _made["kernel address"] = native("_arrays").capsule_pointer(capsule)
            copyreg.dispatch_table.setdefault(type(capsule), _refuse_capsule)
            _made["capsule reducer"] = type(capsule)
        if "callable reducer" not in _made and low_level_callable is not None:
            copyreg.dispatch_table.setdefault(low_level_callable, _refuse_low_level_callable)
            _made["callable reducer"] = low_level_callable


def _refuse_capsule(capsule):
    if not _is_kernel(capsule):
        return capsule.__reduce_ex__(2)  # raises the interpreter's own error
    raise TypeError(REFUSAL)


def _refuse_low_level_callable(function):
    if not _is_kernel(function.function):
        return function.__reduce_ex__(2)  # the default, which fails on the capsule inside
    raise TypeError(REFUSAL)


def _is_kernel(capsule):
    return type(capsule) is _made["capsule reducer"] and native("_arrays").capsule_pointer(capsule) == _made[
        "kernel address"]


REFUSAL = ("cannot pickle a peak kernel's capsule: it holds the kernel's address and parameter block, which mean "
           "nothing in another process. Ship the kernel's description instead: talvor.array.peaks.peak_filter() "
           "on a dask array makes the kernel inside each task, and talvor.array.peaks.peak_callable(threshold, "
           "fpeak) gives a LowLevelCallable that pickles as (threshold, fpeak)")
