"""What the host tests share: the module under test, a look inside its capsules through the
capsule_probe extension built for the same host, and the traceback entry that a failing call
leaves behind. Where the hosts differ by design, HOST names the implementation under test and
LINE its line (2 or 3). The tests are written in what both lines read."""
import ctypes
import os
import platform
import re
import sys
import traceback
import unittest

import capsule_probe
from talvor.array.peaks import _kernels

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from kernel_interface import KERNEL_TYPE, ParameterBlock  # noqa: E402

kernel_peak_function = _kernels.kernel_peak_function

HOST = platform.python_implementation()
HOSTS = ("CPython", "PyPy")  # the column order of every table of host differences
LINE = sys.version_info[0]


def on_this_host(*by_host):
    """From one row of a table of host differences, the column of the host under test."""
    return by_host[HOSTS.index(HOST)]


def on_this_line(on_2, on_3):
    """Of two values that differ between the host lines, the one of the line under test."""
    return on_2 if LINE == 2 else on_3


# The text type, and the integer type beyond a machine word: unicode and long on 2, str and int
# on 3.
TEXT = type(u"")
LONG = type(2 ** 64)

try:
    from __builtin__ import apply  # hands the keyword dictionary to the function as it is
except ImportError:
    from capsule_probe import call as apply  # the same on 3, where apply() is gone

# Python 2 keeps a handled exception, and the frames of its traceback, until another one is
# handled or this is called; Python 3 lets it go when the handler ends.
clear_handled_exception = getattr(sys, "exc_clear", lambda: None)


ENTRY_FILE = "talvor/array/peaks/kernels"
QUALIFIED_NAME = "talvor.array.peaks._kernels.kernel_peak_function"
SHOWN_NAME = re.compile(r"^%s \(%s:(\d+)\)$" % (re.escape(QUALIFIED_NAME), re.escape(ENTRY_FILE)))

BLOCK_SIZE = ctypes.sizeof(ParameterBlock)

capsule_name = capsule_probe.name
capsule_pointer = capsule_probe.pointer
capsule_context = capsule_probe.context
set_context = capsule_probe.set_context

# Only a host that counts references can have its counts checked.
counts_references = unittest.skipUnless(hasattr(sys, "getrefcount"), "%s counts no references" % HOST)


def clear_context(capsule):
    """Detaches the parameter block from the capsule and returns its address."""
    context = capsule_context(capsule)
    set_context(capsule, None)
    return context


def make_capsule(pointer, name=None, context=None):
    """A capsule of the test's own, with no destructor."""
    return capsule_probe.make(pointer, name, context)


def block_bytes(capsule):
    """The bytes of the capsule's parameter block."""
    return ctypes.string_at(capsule_context(capsule), BLOCK_SIZE)


def packed(threshold, fpeak):
    """The bytes of a parameter block that holds threshold and fpeak."""
    block = ParameterBlock(threshold, fpeak)
    return ctypes.string_at(ctypes.addressof(block), BLOCK_SIZE)


def run_kernel(capsule, window):
    """Calls the capsule's kernel, with its context as user data, on one window."""
    kernel = KERNEL_TYPE(capsule_pointer(capsule))
    samples = (ctypes.c_double * max(len(window), 1))(*window)
    result = ctypes.c_double(-7.0)
    status = kernel(samples, len(window), ctypes.byref(result), capsule_context(capsule))
    return status, result.value


def host_error(conversion, argument):
    """The exception that the host's own conversion (capsule_probe.as_double or as_long) raises
    for argument."""
    try:
        conversion(argument)
    except Exception as error:
        return error
    raise AssertionError("%r accepted %r" % (conversion, argument))


def shown_entries(tb):
    """traceback.extract_tb as tuples (file, line, function, text), with None for no text, as
    both lines show it."""
    return [(entry[0], entry[1], entry[2], entry[3] or None) for entry in traceback.extract_tb(tb)]


def failure(call, *args, **kwds):
    """Calls call(*args, **kwds), which must fail. Returns the exception, the traceback entries
    below this function's own frame, and the code object of the first of them."""
    try:
        call(*args, **kwds)
    except Exception as error:
        caught, tb = error, sys.exc_info()[2]
        clear_handled_exception()
    else:
        raise AssertionError("%r(*%r, **%r) did not fail" % (call, args, kwds))
    assert tb.tb_frame.f_code is failure.__code__
    entries = shown_entries(tb.tb_next) if tb.tb_next else []
    code = tb.tb_next.tb_frame.f_code if tb.tb_next else None
    return caught, entries, code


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
