"""What the package imports only when a call needs it, for every road: its native modules
(native()), numpy (numpy_or_none(), numpy_module()), and the ImportError of a call that needs a
package this interpreter cannot import (unavailable()). Importing this module imports nothing.
"""
import sys

# The native modules, by name, once imported whole (native()).
_native = {}

# numpy, or None with the error of its import, once looked for.
_found = {}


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


def numpy_or_none():
    """numpy, or None where it cannot be imported (looked for once: a failed import searches the
    whole path again every time)."""
    if "numpy" not in _found:
        try:
            import numpy
        except ImportError as error:
            numpy, _found["error"] = None, error
        _found["numpy"] = numpy
    return _found["numpy"]


def numpy_module(caller):
    """numpy, or the ImportError of caller (its name with its parentheses) without it."""
    numpy = numpy_or_none()
    if numpy is None:
        raise unavailable(caller, "numpy for any input but a 1-D array.array('d')", _found["error"], "numpy")
    return numpy


def unavailable(caller, needs, error, install):
    """The ImportError of a call that needs a package this interpreter cannot import."""
    return ImportError(
        "%s needs %s, which this interpreter (%s, Python %d.%d) cannot import: %s. Install %s for it, for example "
        "with `%s -m pip install %s`, or on Debian's python3 with `apt-get install python3-%s`."
        % (caller, needs, sys.executable, sys.version_info[0], sys.version_info[1], error,
           "them" if " and " in needs else "it", sys.executable, install, install))
