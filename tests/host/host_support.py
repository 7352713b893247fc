"""What the host tests share: the module under test, a look inside its capsules through ctypes,
and the traceback entry that a failing call leaves behind."""
import ctypes
import re
import struct
import sys
import traceback

from talvor.array.peaks import _kernels

kernel_peak_function = _kernels.kernel_peak_function

ENTRY_FILE = "talvor/array/peaks/kernels"
QUALIFIED_NAME = "talvor.array.peaks._kernels.kernel_peak_function"
SHOWN_NAME = re.compile(r"^%s \(%s:(\d+)\)$" % (re.escape(QUALIFIED_NAME), re.escape(ENTRY_FILE)))

# The interpreter's own capsule and error functions. ctypes.pythonapi raises whatever exception
# a call leaves pending, which is also how the tests learn what the host itself would raise.
_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetContext.restype = ctypes.c_void_p
_api.PyCapsule_GetContext.argtypes = [ctypes.py_object]
_api.PyCapsule_SetContext.restype = ctypes.c_int
_api.PyCapsule_SetContext.argtypes = [ctypes.py_object, ctypes.c_void_p]
_api.PyCapsule_GetName.restype = ctypes.c_void_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_api.PyCapsule_New.restype = ctypes.py_object
_api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

KERNEL_TYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
                               ctypes.POINTER(ctypes.c_double), ctypes.c_void_p)


def capsule_name(capsule):
    return _api.PyCapsule_GetName(capsule)


def capsule_pointer(capsule):
    return _api.PyCapsule_GetPointer(capsule, None)


def capsule_context(capsule):
    return _api.PyCapsule_GetContext(capsule)


def set_context(capsule, context):
    if _api.PyCapsule_SetContext(capsule, context) != 0:
        raise AssertionError("PyCapsule_SetContext failed")


def clear_context(capsule):
    """Detaches the parameter block from the capsule and returns its address."""
    context = capsule_context(capsule)
    set_context(capsule, None)
    return context


def make_capsule(pointer, name=None, context=None):
    """A capsule of the test's own, with no destructor. The capsule keeps only a pointer to
    name, so name must outlive it (a literal does)."""
    capsule = _api.PyCapsule_New(pointer, name, None)
    set_context(capsule, context)
    return capsule


def block_bytes(capsule):
    """The parameter block's two doubles, as the bytes they hold."""
    return ctypes.string_at(capsule_context(capsule), 16)


def packed(threshold, fpeak):
    return struct.pack("dd", threshold, fpeak)


def run_kernel(capsule, window):
    """Calls the capsule's kernel, with its context as user data, on one window."""
    kernel = KERNEL_TYPE(capsule_pointer(capsule))
    samples = (ctypes.c_double * max(len(window), 1))(*window)
    result = ctypes.c_double(-7.0)
    status = kernel(samples, len(window), ctypes.byref(result), capsule_context(capsule))
    return status, result.value


def host_error(function, restype, argument):
    """The exception that the interpreter's own C function raises for argument."""
    function.restype = restype
    function.argtypes = [ctypes.py_object]
    try:
        function(argument)
    except Exception as error:
        return error
    raise AssertionError("%r accepted %r" % (function, argument))


def failure(call, *args, **kwds):
    """Calls call(*args, **kwds), which must fail. Returns the exception, the traceback entries
    below this function's own frame, and the code object of the first of them."""
    try:
        call(*args, **kwds)
    except Exception as error:
        tb = sys.exc_info()[2]
        sys.exc_clear()
    else:
        raise AssertionError("%r(*%r, **%r) did not fail" % (call, args, kwds))
    assert tb.tb_frame.f_code is failure.__code__
    entries = traceback.extract_tb(tb.tb_next) if tb.tb_next else []
    code = tb.tb_next.tb_frame.f_code if tb.tb_next else None
    return error, entries, code


class Switch(object):
    """Sets the interpreter-wide cline_in_traceback switch, or removes it, for a with block, and
    puts back what was there."""
    missing = object()

    def __init__(self, value):
        self.value = value

    def __enter__(self):
        self.module = sys.modules["_extension_runtime"]
        self.saved = getattr(self.module, "cline_in_traceback", self.missing)
        if self.value is self.missing:
            if self.saved is not self.missing:
                del self.module.cline_in_traceback
        else:
            self.module.cline_in_traceback = self.value
        return self

    def __exit__(self, *exc_info):
        if self.saved is self.missing:
            self.module.__dict__.pop("cline_in_traceback", None)
        else:
            self.module.cline_in_traceback = self.saved
