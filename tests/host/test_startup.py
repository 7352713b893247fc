"""Start-up as the host's import runs it, each import in an interpreter of its own: the warning
for a host of another version (from the module's other-version build, which sees a 2.6 host),
and kernels_module_is_main set before the import."""
import json
import os
import subprocess
import sys
import unittest

from host_support import ENTRY_FILE, on_this_host, on_this_line

# Imports the module and prints what came of it as JSON. Arguments: the warnings filter for the
# import ("always" or "error") and the value kernels_module_is_main gets first (the library is
# loaded once, so the import finds the value already set).
IMPORT = r"""
import ctypes, glob, json, os, sys, traceback, warnings
import talvor.array.peaks as peaks
action, is_main = sys.argv[1], int(sys.argv[2])
if is_main:
    # the module's library, not its type stub (_kernels.pyi) beside it
    library = ctypes.CDLL(glob.glob(os.path.join(peaks.__path__[0], "_kernels*.so"))[0])
    ctypes.c_int32.in_dll(library, "kernels_module_is_main").value = is_main
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter(action)
    try:
        from talvor.array.peaks import _kernels
    except Exception as error:
        files = [entry[0] for entry in traceback.extract_tb(sys.exc_info()[2])]
        outcome = {"error": [type(error).__name__, str(error)], "files": files}
    else:
        capsule = _kernels.kernel_peak_function(0.5, fpeak=2)
        outcome = {"name": _kernels.__name__, "capsule": type(capsule).__name__,
                   "module": _kernels.kernel_peak_function.__module__}
outcome["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
sys.stdout.write(json.dumps(outcome))
"""

MISMATCH = ("compiletime version %d.%d of module 'talvor.array.peaks._kernels' does not match "
            "runtime version 2.6" % sys.version_info[:2])
# PyErr_WarnEx with no category warns in the host's default category.
#                                  on CPython        on PyPy
DEFAULT_CATEGORY = on_this_host("RuntimeWarning", "UserWarning")


def start(tree, action="always", is_main=0, script=IMPORT):
    environment = dict(os.environ, PYTHONPATH=tree)
    process = subprocess.Popen([sys.executable, "-c", script, action, str(is_main)], env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    if process.returncode != 0:
        raise AssertionError("the import run ended with status %d:\n%s" % (process.returncode, err))
    return json.loads(out)


# Loads the library a second time under another spelling of its path, which starts it up again
# in the same process, and prints what each start-up's function then does.
LOAD_AGAIN = r"""
import json, os, sys, traceback
from talvor.array.peaks import _kernels
first = _kernels.kernel_peak_function
folder, name = os.path.split(_kernels.__file__)
path = os.path.join(folder, ".", name)
if sys.version_info[0] == 2:
    import imp
    again = imp.load_dynamic("talvor.array.peaks._kernels", path)
else:
    # Python 3 has no load_dynamic: the package finds the library again under the folder's other
    # spelling, once the first module is out of sys.modules.
    import importlib
    from talvor.array import peaks
    peaks.__path__[:] = [os.path.join(folder, ".")]
    del sys.modules["talvor.array.peaks._kernels"]
    again = importlib.import_module("talvor.array.peaks._kernels")
outcome = {"same module": again is _kernels, "new function": again.kernel_peak_function is not first}
for label, function in [("first", first), ("second", again.kernel_peak_function)]:
    try:
        function(1, 2, 3)
    except TypeError as error:
        outcome[label] = [str(error), list(traceback.extract_tb(sys.exc_info()[2])[-1][:3]),
                          type(function(0.5, fpeak=2)).__name__]
sys.stdout.write(json.dumps(outcome))
"""

# A key of the module's dictionary that hashes like "__builtins__" and is met before it, so that
# looking "__builtins__" up there, as making a frame for a traceback entry does, compares with it;
# the comparison loads the library again, which starts it up again in the same process. Nothing
# but the module-wide objects holds the first module any longer by then, so on 3 that start-up's
# module and dictionary replace the first ones in the middle of the look-up.
COLLIDING_KEY = r"""
import json, os, sys, traceback
from talvor.array import peaks
from talvor.array.peaks import _kernels
function = _kernels.kernel_peak_function
folder, name = os.path.split(_kernels.__file__)

def start_again():
    if sys.version_info[0] == 2:
        import imp
        imp.load_dynamic("talvor.array.peaks._kernels", os.path.join(folder, ".", name))
    else:
        import importlib
        peaks.__path__[:] = [os.path.join(folder, ".")]
        importlib.import_module("talvor.array.peaks._kernels")

class Collides(object):
    armed = compared = False
    def __hash__(self):
        return hash("__builtins__")
    def __eq__(self, other):
        if Collides.armed and not Collides.compared:
            Collides.compared = True
            start_again()
        return False

namespace = vars(_kernels)
builtins = namespace.pop("__builtins__")
namespace[Collides()] = None
namespace["__builtins__"] = builtins
del namespace, builtins, _kernels
if sys.version_info[0] == 3:
    del sys.modules["talvor.array.peaks._kernels"], peaks._kernels
Collides.armed = True
outcome = {}
for label in ["first", "again"]:
    try:
        function(1, 2, 3)
    except TypeError as error:
        tb = sys.exc_info()[2]
        outcome[label] = [str(error), list(traceback.extract_tb(tb)[-1][:3]), type(function(0.5, fpeak=2)).__name__]
        while tb.tb_next:
            tb = tb.tb_next
        # The entry's frame still has the dictionary it was made with as its globals.
        outcome[label + " globals"] = sorted(type(key).__name__ for key in tb.tb_frame.f_globals
                                             if not isinstance(key, str))
outcome["compared"] = Collides.compared
sys.stdout.write(json.dumps(outcome))
"""

PACKAGE_TREE = os.environ["PYTHONPATH"].split(os.pathsep)[0]
OTHER_VERSION_TREE = os.environ.get("TALVOR_OTHER_VERSION_TREE")


class StartupTests(unittest.TestCase):
    def test_the_name_it_gives_itself(self):
        for is_main, name in [(0, "talvor.array.peaks._kernels"), (1, "__main__"), (-7, "__main__")]:
            self.assertEqual(start(PACKAGE_TREE, is_main=is_main),
                             {"name": name, "capsule": "PyCapsule", "module": "talvor.array.peaks._kernels",
                              "warnings": []}, is_main)

    def test_a_second_start_up_leaves_the_first_function_working(self):
        works = ["kernel_peak_function() takes at most 2 positional arguments (3 given)",
                 [ENTRY_FILE, 80, "talvor.array.peaks._kernels.kernel_peak_function"], "PyCapsule"]
        # On 2 the host hands the second start-up the module already in sys.modules; on 3 every
        # start-up makes a module of its own.
        self.assertEqual(start(PACKAGE_TREE, script=LOAD_AGAIN),
                         {"same module": on_this_line(True, False), "new function": True, "first": works,
                          "second": works})

    def test_a_start_up_while_an_entry_is_made(self):
        works = ["kernel_peak_function() takes at most 2 positional arguments (3 given)",
                 [ENTRY_FILE, 80, "talvor.array.peaks._kernels.kernel_peak_function"], "PyCapsule"]
        # On 2 the later start-up gets the module that is already there, dictionary and all. PyPy
        # makes a frame without looking "__builtins__" up in its globals.
        self.assertEqual(start(PACKAGE_TREE, script=COLLIDING_KEY),
                         {"first": works, "again": works, "compared": on_this_host(True, False),
                          "first globals": ["Collides"], "again globals": on_this_line(["Collides"], [])})

    @unittest.skipUnless(OTHER_VERSION_TREE, "no other-version build of the module was named")
    def test_a_host_of_another_version(self):
        self.assertEqual(start(OTHER_VERSION_TREE),
                         {"name": "talvor.array.peaks._kernels", "capsule": "PyCapsule",
                          "module": "talvor.array.peaks._kernels", "warnings": [[DEFAULT_CATEGORY, MISMATCH]]})
        # Warnings turned into errors: the warning itself ends the import, with no entry of the
        # module's and no ImportError in its place.
        failed = start(OTHER_VERSION_TREE, action="error")
        self.assertEqual(failed["error"], [DEFAULT_CATEGORY, MISMATCH])
        self.assertNotIn(ENTRY_FILE, failed["files"])
        self.assertEqual(failed["warnings"], [])


if __name__ == "__main__":
    unittest.main()
