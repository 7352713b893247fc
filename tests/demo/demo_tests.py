"""The peak demo, run as a user runs it: a subprocess with the built package tree on PYTHONPATH.

Usage: python demo_tests.py PATH/TO/peaks_demo.py [unittest arguments]

The expected peaks come from a plain statement of the peak rule applied to windows that this file
cuts out of the signal itself, so a fault in the demo, the kernel, its parameters or the road
the demo's peak_filter took shows up as a different list of peaks. The demo must say which road
that was: a numpy array where the host has numpy, else an array.array('d'). The long synthetic
signal's runs through dask (threads and a local cluster of worker processes) are checked the same
way where the host has dask, and for their one-line refusal where it has not. Written in what
Python 2.7 and 3 both read.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from peak_rule import source_index, verdict  # noqa: E402  (the rule and the modes, stated once)

DEMO = None  # set from the command line below

SVG_NAMESPACE = "{http://www.w3.org/2000/svg}"


def window_at(values, i, size):
    start = i - size // 2
    return [values[source_index(start + k, len(values), "reflect")] for k in range(size)]


def expected_peaks(values, size=5, threshold=0.0, fpeak=1):
    return [i for i in range(len(values)) if verdict(window_at(values, i, size), threshold, fpeak)]


def numpy_available():
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


def dask_available():
    try:
        import dask.array  # noqa: F401
        import distributed  # noqa: F401
    except ImportError:
        return False
    return numpy_available()


def load_demo():
    """The demo as a module, for its built-in and synthetic signals."""
    folder = os.path.dirname(DEMO)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import peaks_demo
    return peaks_demo


def run_demo(args, cwd):
    process = subprocess.Popen([sys.executable, DEMO] + list(args), cwd=cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    # Under the sanitizers a failed allocation is also reported by the sanitizer itself.
    err = "".join(line for line in err.decode("utf-8").splitlines(True)
                  if not re.match(r"^==\d+==WARNING: AddressSanitizer failed to allocate", line))
    return process.returncode, out.decode("utf-8"), err


def parse_report(out):
    """(filter line, [(index, value)], stated count) from the demo's standard output."""
    lines = out.splitlines()
    peaks = []
    for line in lines[lines.index("peaks (index value):") + 1:]:
        count = re.match(r"^(\d+) peaks?$", line)
        if count:
            return lines[0], peaks, int(count.group(1))
        index, value = line.split(" ")
        peaks.append((int(index), float(value)))
    raise AssertionError("no count line in:\n" + out)


class DemoCase(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="peaks_demo_tests.")
        self.svg = os.path.join(self.directory, "out.svg")

    def tearDown(self):
        shutil.rmtree(self.directory)

    def write(self, name, text):
        path = os.path.join(self.directory, name)
        with open(path, "w") as stream:
            stream.write(text)
        return path

    def run_ok(self, args):
        status, out, err = run_demo(list(args) + ["--svg", self.svg], self.directory)
        self.assertEqual((status, err), (0, ""), out + err)
        return parse_report(out)

    def check_svg(self, values, peaks):
        """Well-formed, one circle per peak, each sitting on the polyline's vertex for its index."""
        root = ET.parse(self.svg).getroot()
        self.assertEqual(root.tag, SVG_NAMESPACE + "svg")
        lines = root.findall(SVG_NAMESPACE + "polyline")
        self.assertEqual(len(lines), 1)
        points = [tuple(float(c) for c in p.split(",")) for p in lines[0].get("points").split()]
        self.assertEqual(len(points), len(values))
        markers = [c for c in root.iter(SVG_NAMESPACE + "circle") if c.get("class") == "peak"]
        self.assertEqual(len(markers), len(peaks))
        for marker, i in zip(markers, peaks):
            self.assertEqual((float(marker.get("cx")), float(marker.get("cy"))), points[i])


class BuiltInSample(DemoCase):
    def setUp(self):
        DemoCase.setUp(self)
        self.values = load_demo().sample_signal()

    def test_filter_named_and_peaks_match_the_rule(self):
        # (demo options, the same as keyword arguments of expected_peaks)
        cases = [
            ([], {}),
            (["--fpeak", "0"], {"fpeak": 0}),
            (["--fpeak", "3"], {"fpeak": 3}),
            (["--fpeak", "-1"], {"fpeak": -1}),
            (["--threshold", "0.43"], {"threshold": 0.43}),  # two peaks are exactly 0.43
            (["--threshold", "-0.25", "--size", "3"], {"threshold": -0.25, "size": 3}),
            (["--size", "1"], {"size": 1}),
            (["--size", "4"], {"size": 4}),
            # wide enough for ties on the slopes either side of some crests
            (["--size", "11", "--fpeak", "3"], {"size": 11, "fpeak": 3}),
            (["--size", "450"], {"size": 450}),  # wider than the signal itself
        ]
        for args, rule in cases:
            filter_line, peaks, count = self.run_ok(args)
            expected = expected_peaks(self.values, **rule)
            self.assertEqual([i for i, _ in peaks], expected, args)
            self.assertEqual([v for _, v in peaks], [self.values[i] for i in expected], args)
            self.assertEqual(count, len(expected), args)
            self.check_svg(self.values, expected)
            self.assertTrue(filter_line.startswith("filter: talvor.array.peaks.peak_filter, native road, on "),
                            filter_line)
            self.assertIn("on a numpy array" if numpy_available() else "on an array.array('d')", filter_line)
            self.assertNotIn("window_filter", filter_line)

    def test_svg_goes_to_the_current_directory_by_default(self):
        status, out, err = run_demo([], self.directory)
        self.assertEqual((status, err), (0, ""))
        self.svg = os.path.join(self.directory, "peaks.svg")
        self.check_svg(self.values, expected_peaks(self.values))


class NumbersFile(DemoCase):
    # Index 1 is a plain peak, 3 and 4 are the two ends of an equal pair, 6 is the highest and 7
    # ties with the reflected sample beyond the end. The blank line does not count as a sample.
    TEXT = "0\n3\n1\n\n  2\n2\t\n-1\n5e0\n4.5\n"
    VALUES = [0.0, 3.0, 1.0, 2.0, 2.0, -1.0, 5.0, 4.5]

    def test_peaks_of_the_file(self):
        path = self.write("signal.txt", self.TEXT)
        cases = [
            (["--size", "3"], [1, 3, 4, 6]),
            (["--size", "3", "--fpeak", "0"], [1, 6]),
            (["--size", "3", "--threshold", "4"], [6]),
        ]
        for args, expected in cases:
            filter_line, peaks, count = self.run_ok([path] + args)
            self.assertEqual(peaks, [(i, self.VALUES[i]) for i in expected], args)
            self.assertEqual(count, len(expected))
            self.check_svg(self.VALUES, expected)

    def test_a_flat_file_has_no_peaks_and_still_draws(self):
        path = self.write("flat.txt", "2\n2\n2\n")
        filter_line, peaks, count = self.run_ok([path, "--size", "3"])
        self.assertEqual((peaks, count), ([], 0))
        self.check_svg([2.0] * 3, [])


@unittest.skipUnless(dask_available(), "no dask on this host")
class LongSignal(DemoCase):
    def test_peaks_counted_through_dask(self):
        import numpy
        demo = load_demo()
        # (options, the same as keyword arguments of expected_peaks)
        cases = [
            (["--samples", "20000", "--chunk", "3000"], {}),
            (["--samples", "20000", "--chunk", "1500", "--workers", "2", "--size", "4", "--fpeak", "0"],
             {"size": 4, "fpeak": 0}),
            (["--samples", "2000", "--chunk", "2", "--size", "7", "--threshold", "0.4"],
             {"size": 7, "threshold": 0.4}),
        ]
        for args, rule in cases:
            samples = int(args[1])
            values = demo.synthetic_block(numpy.arange(samples), numpy).tolist()
            expected = len(expected_peaks(values, **rule))
            self.assertGreater(expected, 10, args)  # a count that says something
            status, out, err = run_demo(args, self.directory)
            self.assertEqual((status, err), (0, ""), out + err)
            lines = out.splitlines()
            self.assertIn("filter: talvor.array.peaks.peak_filter, native road, on a dask array", lines[0])
            self.assertIn("100% Completed", out)  # the progress bar
            self.assertEqual(lines[-1].split(",")[0], "%d peaks in %d samples" % (expected, samples), args)
            self.assertTrue(re.match(r"^\d+ peaks in \d+ samples, \d+\.\d\d s$", lines[-1]), lines[-1])
            on = "on: 2 worker processes, scheduler tcp://127.0.0.1:" if "--workers" in args else "on: dask's threads"
            self.assertEqual(lines[2][:len(on)], on)
        self.assertFalse(os.listdir(self.directory))  # no picture for a long run


@unittest.skipIf(dask_available(), "this host has dask")
class LongSignalWithoutDask(DemoCase):
    def test_refused_in_one_line(self):
        status, out, err = run_demo(["--samples", "1000"], self.directory)
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(re.match(r"^peaks_demo: error: --samples needs dask and numpy", err), err)
        self.assertEqual(len(err.splitlines()), 1, err)


class BadInput(DemoCase):
    def test_each_gives_one_line_and_a_failure_status(self):
        missing = os.path.join(self.directory, "missing.txt")
        words = self.write("words.txt", "1\n2\nabc\n")
        late_word = self.write("late_word.txt", "1\n\n\n2,5\n")
        infinite = self.write("infinite.txt", "1\ninf\n")
        blank = self.write("blank.txt", "\n  \n")
        # (options, a piece of the message, exit status); the SVG goes to self.svg unless named
        cases = [
            ([missing], "cannot read %s" % missing, 1),
            ([self.directory], "cannot read", 1),
            ([words], "line 3 is not a number: 'abc'", 1),
            ([late_word], "line 4 is not a number", 1),
            ([infinite], "line 2 is not a finite number", 1),
            ([blank], "holds no numbers", 1),
            (["--size", "0"], "--size", 2),
            (["--size", "-3"], "--size", 2),
            (["--size", "abc"], "--size", 2),
            (["--size"], "--size", 2),
            (["--fpeak", "1.5"], "--fpeak", 2),
            (["--threshold", "high"], "--threshold", 2),
            (["--bogus"], "--bogus", 2),
            ([words, blank], "unrecognized arguments", 2),
            (["--fpeak", "3000000000"], "value too large", 1),
            (["--size", str(2 ** 62)], "does not fit in memory", 1),
            (["--size", str(2 ** 64)], "does not fit in memory", 1),
            (["--svg", os.path.join(missing, "p.svg")], "cannot write", 1),
            (["--svg", self.directory], "cannot write", 1),
            (["--workers", "2"], "go with --samples", 2),
            (["--scheduler", "tcp://127.0.0.1:8786"], "go with --samples", 2),
            (["--samples", "0"], "--samples: must be at least 1", 2),
            (["--samples", "10", "--workers", "0"], "--workers: must be at least 1", 2),
            (["--samples", "10", "--chunk", "-1"], "--chunk: must be at least 1", 2),
            (["--samples", "10", "--workers", "2", "--scheduler", "tcp://127.0.0.1:8786"], "give one of them", 2),
            (["--samples", "10", words], "give it no file", 2),
            (["--samples", "10", "--fpeak", "3000000000"], "value too large", 1),
        ]
        for args, fragment, expected_status in cases:
            if "--svg" not in args:
                args = args + ["--svg", self.svg]
            status, out, err = run_demo(args, self.directory)
            self.assertEqual(status, expected_status, (args, err))
            self.assertEqual(len(err.splitlines()), 1, (args, err))
            self.assertTrue(err.startswith("peaks_demo: error: "), err)
            self.assertIn(fragment, err)
            self.assertNotIn("Traceback", err)
            self.assertEqual(out, "", args)
            self.assertFalse(os.path.exists(self.svg), args)


if __name__ == "__main__":
    DEMO = sys.argv.pop(1)
    unittest.main()
