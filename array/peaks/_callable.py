"""The peak kernel: its capsule, its description, and the kernel as scipy's LowLevelCallable.

kernel(threshold, fpeak) makes the capsule with _kernels.kernel_peak_function, whose own errors
come from there, and reads back with _arrays.kernel_description the two numbers the module
stored: that description makes the same kernel again anywhere, and is all that is shipped to
other processes. A capsule holds addresses of its own process, so pickling one fails; once the
first kernel is made here, pickling a peak kernel's capsule, or scipy's LowLevelCallable around
one, fails in words that say what to ship instead, and other capsules keep the interpreter's own
words.
"""
import sys
import threading

KERNEL_SIGNATURE = "int (double *, intptr_t, double *, void *)"

# Made once, by the first thread to get here: the copyreg entries of the refusals and the
# LowLevelCallable subclass.
_made = {}
_making = threading.Lock()

# The native modules, by name, once imported whole (native()).
_native = {}


def native(name):
    """The package's native module `name` ("_arrays" or "_kernels"), imported at its first use: the
    package's own import loads neither. Kept here once imported, which costs a tenth of an import
    statement on every call after that, and counts on small arrays. Not looked up in sys.modules:
    a module that another thread is still importing is there before it is whole."""
    module = _native.get(name)
    if module is None:
        import importlib
        module = _native[name] = importlib.import_module("talvor.array.peaks." + name)
    return module


def kernel(threshold, fpeak):
    """(capsule, (threshold, fpeak)): the kernel and the numbers its parameter block holds."""
    capsule = native("_kernels").kernel_peak_function(threshold, fpeak)
    if "capsule reducer" not in _made or ("callable reducer" not in _made and "scipy" in sys.modules):
        _register_reducers(type(capsule))
    return capsule, native("_arrays").kernel_description(capsule)


def peak_callable(threshold=0.0, fpeak=1):
    """The peak kernel for threshold and fpeak, as the scipy.LowLevelCallable that
    generic_filter(input, function, ...) takes. It pickles as the numbers its kernel holds,
    (threshold, fpeak), and is made again wherever it is unpickled."""
    capsule, description = kernel(threshold, fpeak)
    scipy = _scipy("peak_callable()")
    if "callable reducer" not in _made:  # scipy may have come only now
        _register_reducers(type(capsule))
    return _callable_type(scipy)(capsule, description)


def _scipy(caller):
    try:
        import numpy  # noqa: F401  (scipy's own need, named in the message)
        import scipy
        import scipy.ndimage  # noqa: F401
        scipy.LowLevelCallable  # scipy before 0.19 cannot take a native kernel
    except (ImportError, AttributeError) as error:
        from talvor.array.peaks import _arguments
        raise _arguments.unavailable(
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


def _register_reducers(capsule_type):
    """The refusals, in copyreg's table: for the capsule type, and for scipy's LowLevelCallable
    once scipy is there (the capsule inside one has a name, the signature, and kernel_description
    takes only the kernel's own, which the LowLevelCallable keeps as its function)."""
    try:
        import copyreg
    except ImportError:
        import copy_reg as copyreg
    low_level_callable = getattr(sys.modules.get("scipy"), "LowLevelCallable", None)
    with _making:
        if "capsule reducer" not in _made:
            copyreg.dispatch_table.setdefault(capsule_type, _refuse_capsule)
            _made["capsule reducer"] = capsule_type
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
    try:
        native("_arrays").kernel_description(capsule)
    except TypeError:
        return False
    return True


REFUSAL = ("cannot pickle a peak kernel's capsule: it holds the kernel's address and parameter block, which mean "
           "nothing in another process. Ship the kernel's description instead: talvor.array.peaks.peak_filter() "
           "on a dask array makes the kernel inside each task, and talvor.array.peaks.peak_callable(threshold, "
           "fpeak) gives a LowLevelCallable that pickles as (threshold, fpeak)")
