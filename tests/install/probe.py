"""Run with -S -E by install_tests.py: uses the installed module from the folders named on the
command line and the standard library alone, and prints what it saw as JSON.

    probe.py FOLDER...
"""
import sys

# The probe's own folder is sys.path[0]; the folders under test take its place.
sys.path[0:1] = sys.argv[1:]

import json
import traceback

import array
import talvor
import talvor.array
import talvor.array.peaks
from talvor.array.peaks import _arrays, _kernels
import window_filter


def modules():
    """The package files of talvor and the modules under it, by name, and the neighbour's
    package when it is there."""
    found = [talvor, talvor.array, talvor.array.peaks, _kernels, _arrays]
    try:
        from talvor.array import neighbour
        found.append(neighbour)
    except ImportError:
        pass
    return {module.__name__: module.__file__ for module in found}


def bad_call():
    try:
        _kernels.kernel_peak_function(0.5, 1, 2)
    except TypeError as error:
        entry = traceback.extract_tb(sys.exc_info()[2])[-1]
        return {"message": str(error), "file": entry[0], "line": entry[1], "name": entry[2]}
    return None


def filtered_whole(signal, threshold, fpeak):
    """The signal filtered whole by _arrays, with the window the stand-in takes (mode 0, reflect)."""
    output = array.array("d", [7.0] * len(signal))
    _arrays.filter(array.array("d", signal), output, [5], [0], None, 0, 0.0, threshold, fpeak, 2)
    return list(output)


SIGNAL = [0, 1, 3, 1, 0, 0.2, 0.4, 0.2, 0, 1, 2, 2, 1, 0]
capsule = _kernels.kernel_peak_function(0.5, fpeak=1)
json.dump({
    "sys_path": sys.path,
    "files": modules(),
    "filtered": window_filter.generic_filter(SIGNAL, capsule, 5),
    "filtered_whole": filtered_whole(SIGNAL, 0.5, 1),
    "description": list(_arrays.kernel_description(0.5, 1)),
    "bad_call": bad_call(),
}, sys.stdout)
