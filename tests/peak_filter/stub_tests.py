"""The package's type stubs under Debian's mypy, with the package tree found on the path as an
installed package is (through its py.typed).

Usage: python3 stub_tests.py [unittest arguments]

The stubs themselves pass mypy --strict; typed_usage.py (beside this file), which uses every name
of the stubs on every kind of input, passes it too, its assert_type lines saying what each call
gives, and then runs, its isinstance checks saying that the call gives that; calls that are wrong
are each refused on their own line; and mypy's stubtest finds the stubs' names and signatures in
the package as imported. Where mypy is missing, the whole file is skipped with one line saying so.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    import mypy  # noqa: F401
except ImportError:
    print("skipped: this interpreter has no mypy (Debian: python3-mypy)")
    sys.exit(77)  # the test's SKIP_RETURN_CODE

import talvor.array.peaks

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(os.path.abspath(talvor.array.peaks.__file__))
# mypy --strict, but calls into dask's functions that have no annotations are allowed.
CHECK = ["--strict", "--allow-untyped-calls", "--no-error-summary", "--show-error-codes"]

# (a wrong line, words of the error mypy gives for it)
WRONG = [
    ('peak_filter(signal, size=3, mode="grid-wrap")', "No overload variant"),
    ('peak_filter(signal, size="3")', 'incompatible type "str"'),
    ('peak_filter(signal, size=3, threshold="high")', "No overload variant"),
    ('peak_filter(labelled, size={"time": 2.5})', 'incompatible type "Dict[str, float]"'),
    ('wrong: numpy.ndarray = peak_filter(labelled, size=3)', "Incompatible types in assignment"),
    ('peak_callable(fpeak="2")', 'incompatible type "str"'),
    ('kernel_peak_function(0.5, 1, 2)', "Too many arguments"),
    ('KERNEL_SIGNATURE = "int (double *)"', "Cannot assign to final name"),
]
WRONG_HEADER = """import numpy
import xarray
from talvor.array.peaks import KERNEL_SIGNATURE, peak_callable, peak_filter
from talvor.array.peaks._kernels import kernel_peak_function
signal = numpy.zeros(8)
labelled = xarray.DataArray(numpy.zeros((2, 4)), dims=("channel", "time"))
"""



def allowed():
    """What stubtest must not hold against the stubs: the modules of the package that have no stubs
    (its internals, which stubtest reads as their own stubs), and the native module's doctest table."""
    internal = sorted(name[:-3] for name in os.listdir(PACKAGE)
                      if name.endswith(".py") and name != "__init__.py" and name + "i" not in os.listdir(PACKAGE))
    return [r"talvor\.array\.peaks\.%s(\..*)?" % name for name in internal] + [
        r"talvor\.array\.peaks\._kernels\.__test__"]


class Stubs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="talvor-stubs-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def run_mypy(self, *arguments):
        """mypy's status and output, its cache kept apart from any other run's."""
        command = [sys.executable, "-m", "mypy", "--cache-dir", os.path.join(self.work, "cache")]
        process = subprocess.Popen(command + list(arguments), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   cwd=self.work)
        output = process.communicate()[0].decode("utf-8")
        return process.returncode, output

    def test_the_package_ships_its_stubs_and_marker(self):
        for name in ("py.typed", "__init__.pyi", "_kernels.pyi"):
            self.assertTrue(os.path.isfile(os.path.join(PACKAGE, name)), name)

    def test_the_stubs_pass_strict_checking(self):
        stubs = [os.path.join(PACKAGE, name) for name in ("__init__.pyi", "_kernels.pyi")]
        status, output = self.run_mypy(*(CHECK + stubs))
        self.assertEqual((status, output), (0, ""))

    def test_a_typed_program_checks_and_runs_as_its_types_say(self):
        usage = os.path.join(HERE, "typed_usage.py")
        status, output = self.run_mypy(*(CHECK + [usage]))
        self.assertEqual((status, output), (0, ""))
        subprocess.check_call([sys.executable, usage])

    def test_wrong_calls_are_refused_each_on_its_line(self):
        path = os.path.join(self.work, "wrong_calls.py")
        first = WRONG_HEADER.count("\n") + 1
        with open(path, "w") as out:
            out.write(WRONG_HEADER + "".join(line + "\n" for line, _ in WRONG))
        status, output = self.run_mypy(*(CHECK + [path]))
        self.assertEqual(status, 1, output)
        errors = {}
        for line in output.splitlines():
            found = re.match(r".*wrong_calls\.py:(\d+): error: (.*)", line)
            if found:
                errors.setdefault(int(found.group(1)), []).append(found.group(2))
        self.assertEqual(sorted(errors), list(range(first, first + len(WRONG))), output)
        for number, (line, words) in enumerate(WRONG, first):
            self.assertTrue(any(words in error for error in errors[number]), "%s: %r" % (line, errors[number]))

    def test_stubtest_finds_the_stubs_in_the_package(self):
        allowlist = os.path.join(self.work, "allowlist.txt")
        with open(allowlist, "w") as out:
            out.write("\n".join(allowed()) + "\n")
        config = os.path.join(self.work, "stubtest.ini")
        with open(config, "w") as out:  # the internal modules are read for their names alone
            out.write("[mypy]\n[mypy-talvor.array.peaks.*]\nignore_errors = True\n")
        process = subprocess.Popen([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", config,
                                    "--allowlist", allowlist, "--ignore-unused-allowlist", "talvor.array.peaks"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.work)
        output = process.communicate()[0].decode("utf-8")
        self.assertEqual(process.returncode, 0, output)


if __name__ == "__main__":
    unittest.main()
