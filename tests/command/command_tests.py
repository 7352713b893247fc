"""python -m talvor.array.peaks, run as a user runs it: a subprocess of this interpreter with the
built package tree on PYTHONPATH.

Usage: python command_tests.py [unittest arguments]

The expected peaks come from a plain statement of the peak rule (tests/peak_filter/plain_rule.py)
applied to windows cut out of the signal itself, so a fault in the reading, the options, the
block-by-block filtering or the writing shows up as a different list. The same cases run on
every host: on the 2.7 hosts without numpy the command filters an array.array('d') and must say
so. What needs numpy, zarr or dask is skipped where the host lacks it. Written in what Python 2.7
and 3 both read.
"""
import array
import math
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peak_filter"))
from plain_rule import filtered  # noqa: E402  (the rule and the modes, stated once)

from talvor.array.peaks import peak_filter  # noqa: E402
from talvor.array.peaks import _command  # noqa: E402
from talvor.array.peaks._signals import example_signal, synthetic_block  # noqa: E402

SVG_NAMESPACE = "{http://www.w3.org/2000/svg}"
PROG = "talvor.array.peaks: error: "


def importable(*names):
    try:
        for name in names:
            __import__(name)
    except ImportError:
        return False
    return True


HAS_NUMPY = importable("numpy")
HAS_ZARR = HAS_NUMPY and importable("zarr")
HAS_DASK = HAS_NUMPY and importable("dask.array", "distributed")


def expected_peaks(values, size=5, footprint=None, threshold=0.0, fpeak=1, mode="reflect", cval=0.0, origin=0):
    extent = (len(footprint),) if footprint is not None else (size,)
    flags = filtered(values, (len(values),), extent, (origin,), footprint, mode, cval, threshold, fpeak)
    return [i for i, flag in enumerate(flags) if flag]


def npy_bytes(values, descr="<f8", shape=None):
    """A .npy file (format 1.0) as numpy.save writes it, made without numpy."""
    shape = (len(values),) if shape is None else shape
    header = "{'descr': '%s', 'fortran_order': False, 'shape': %r, }" % (descr, tuple(shape))
    header += " " * (63 - (10 + len(header)) % 64) + "\n"  # the data starts on a 64-byte boundary
    body = array.array("d", values)
    if descr == ">f8" and sys.byteorder == "little":
        body.byteswap()
    data = body.tostring() if sys.version_info[0] < 3 else body.tobytes()
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode("latin-1") + data


def run_command(args, cwd, stdin=b"", stderr=subprocess.PIPE):
    process = subprocess.Popen([sys.executable, "-m", "talvor.array.peaks"] + list(args), cwd=cwd,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
    out, err = process.communicate(stdin)
    # Under the sanitizers a failed allocation is also reported by the sanitizer itself.
    err = "".join(line for line in (err or b"").decode("utf-8").splitlines(True)
                  if not re.match(r"^==\d+==WARNING: AddressSanitizer failed to allocate", line))
    return process.returncode, out.decode("utf-8"), err


def indices_of(text):
    return [int(line) for line in text.splitlines()]


class CommandCase(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="command_tests.")

    def tearDown(self):
        shutil.rmtree(self.directory)

    def path(self, name):
        return os.path.join(self.directory, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as stream:
            stream.write(data if isinstance(data, bytes) else data.encode("ascii"))
        return self.path(name)

    def run_ok(self, args, stdin=b""):
        status, out, err = run_command(args, self.directory, stdin)
        self.assertEqual((status, err), (0, ""), (args, out + err))
        return out


# Index 1 is a plain peak, 3 and 4 are the two ends of an equal pair, 6 is the highest and 7
# ties with the reflected sample beyond the end. The blank line does not count as a sample, and
# the last line has no line end.
TEXT = b"0\n3\n1\n\n  2\n2\t\r\n-1\n5e0\n4.5"
VALUES = [0.0, 3.0, 1.0, 2.0, 2.0, -1.0, 5.0, 4.5]


class Inputs(CommandCase):
    def test_each_kind_of_input_gives_the_peaks_of_its_samples(self):
        values = [round(math.sin(i * 0.7) + 0.3 * math.sin(i * 2.1), 1) for i in range(60)]
        text = "".join("%r\n" % v for v in values).encode("ascii")
        cases = [  # (what, arguments, standard input, samples)
            ("numbers file", [self.write("signal.txt", TEXT)], b"", VALUES),
            ("numbers on standard input", [], TEXT, VALUES),
            ("numbers on standard input, named -", ["-"], text, values),
            (".npy file", [self.write("signal.npy", npy_bytes(values))], b"", values),
            (".npy file, big-endian", [self.write("big.npy", npy_bytes(values, ">f8"))], b"", values),
            (".npy on standard input", [], npy_bytes(values), values),
            ("NaN and infinities", [], b"1\nnan\n2\n3\ninf\n-inf\n1\n", [1, float("nan"), 2, 3, float("inf"),
                                                                            float("-inf"), 1]),
        ]
        if HAS_NUMPY:
            import numpy
            for dtype in ("float32", "int16", "uint8"):
                name = self.path("%s.npy" % dtype)
                numpy.save(name, numpy.array(values, dtype=dtype) if dtype.startswith("f")
                           else (numpy.array(values) * 10 + 20).astype(dtype))
                cases.append((".npy of %s" % dtype, [name], b"", numpy.load(name).astype(float).tolist()))
        if HAS_ZARR:
            import numpy
            import zarr
            store = zarr.open(self.path("signal.zarr"), mode="w", shape=(len(values),), chunks=(7,), dtype="f8")
            store[:] = numpy.array(values)
            cases.append(("zarr store", [self.path("signal.zarr")], b"", values))
        for what, args, stdin, samples in cases:
            for size, fpeak in [(3, 1), (5, 0)]:
                out = self.run_ok(args + ["--size", str(size), "--fpeak", str(fpeak)], stdin)
                self.assertEqual(indices_of(out), expected_peaks(samples, size=size, fpeak=fpeak), what)

    @unittest.skipIf(HAS_ZARR, "this host reads zarr stores")
    def test_a_zarr_store_without_zarr_is_refused_in_one_line(self):
        os.mkdir(self.path("signal.zarr"))
        status, out, err = run_command([self.path("signal.zarr")], self.directory)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, PROG + "%s is a folder; reading it as a zarr store needs zarr, which this interpreter "
                                     "cannot import (Debian: python3-zarr)\n" % self.path("signal.zarr"))


class Options(CommandCase):
    def test_the_options_are_peak_filters_arguments(self):
        values = example_signal()
        cases = [  # (options, the same as keyword arguments of expected_peaks)
            ([], {}),
            (["--fpeak", "3"], {"fpeak": 3}),
            (["--fpeak", "-1"], {"fpeak": -1}),
            (["--threshold", "0.43"], {"threshold": 0.43}),  # two peaks are exactly 0.43
            (["--threshold", "-0.25", "--size", "3"], {"threshold": -0.25, "size": 3}),
            (["--size", "1"], {"size": 1}),
            (["--size", "4"], {"size": 4}),
            (["--size", "11", "--fpeak", "3"], {"size": 11, "fpeak": 3}),
            (["--size", "450"], {"size": 450}),  # wider than the signal itself
            (["--size", "7", "--mode", "wrap"], {"size": 7, "mode": "wrap"}),
            (["--size", "7", "--mode", "mirror"], {"size": 7, "mode": "mirror"}),
            (["--size", "7", "--mode", "nearest", "--fpeak", "5"], {"size": 7, "mode": "nearest", "fpeak": 5}),
            (["--size", "7", "--mode", "constant", "--cval", "-5"], {"size": 7, "mode": "constant", "cval": -5.0}),
            (["--size", "6", "--origin", "-2"], {"size": 6, "origin": -2}),
            (["--size", "6", "--origin", "2"], {"size": 6, "origin": 2}),
            (["--footprint", "1,1,0,1,1"], {"footprint": [True, True, False, True, True]}),
            (["--footprint", "1, 0,1,1", "--origin", "1"], {"footprint": [True, False, True, True], "origin": 1}),
            (["--workers", "3", "--size", "9"], {"size": 9}),
            (["--workers", "-1"], {}),
        ]
        for args, rule in cases:
            out = self.run_ok(["--example"] + args)
            expected = expected_peaks(values, **rule)
            self.assertEqual(indices_of(out), expected, args)

    def test_flags_output_file_picture_and_report(self):
        values = example_signal()
        expected = expected_peaks(values)
        flags = "".join("1\n" if i in expected else "0\n" for i in range(len(values)))
        out = self.run_ok(["--example", "--flags"])
        self.assertEqual(out, flags)
        for args, content in [(["-o", "out.txt"], "".join("%d\n" % i for i in expected)),
                              (["--output", "out.txt", "--flags"], flags)]:
            self.assertEqual(self.run_ok(["--example"] + args), "")
            with open(self.path("out.txt")) as stream:
                self.assertEqual(stream.read(), content, args)

        status, out, err = run_command(["--example", "--svg", "p.svg", "-v"], self.directory)
        self.assertEqual((status, indices_of(out)), (0, expected))
        self.check_svg(self.path("p.svg"), values, expected)
        road = "a numpy array of float64 (" if HAS_NUMPY else "an array.array('d') ("
        lines = err.splitlines()
        self.assertTrue(lines[0].startswith("filter: talvor.array.peaks.peak_filter on " + road), lines[0])
        self.assertIn("numpy " if HAS_NUMPY else "no numpy", lines[0])
        self.assertEqual(lines[1:], [
            "signal: built-in example, 200 samples; size 5, threshold 0.0, fpeak 1, mode reflect",
            "peaks: %d, indices to standard output" % len(expected),
            "svg: p.svg",
        ])

    def check_svg(self, path, values, peaks):
        """Well-formed, one circle per peak, each sitting on the polyline's vertex for its index."""
        root = ET.parse(path).getroot()
        self.assertEqual(root.tag, SVG_NAMESPACE + "svg")
        lines = root.findall(SVG_NAMESPACE + "polyline")
        self.assertEqual(len(lines), 1)
        points = [tuple(float(c) for c in p.split(",")) for p in lines[0].get("points").split()]
        self.assertEqual(len(points), len(values))
        markers = [c for c in root.iter(SVG_NAMESPACE + "circle") if c.get("class") == "peak"]
        self.assertEqual([(float(m.get("cx")), float(m.get("cy"))) for m in markers], [points[i] for i in peaks])

    def test_a_reader_that_stops_early_ends_it_quietly(self):
        process = subprocess.Popen([sys.executable, "-m", "talvor.array.peaks", "--flags"], cwd=self.directory,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdin.write(b"1\n" * 2000000)  # flags of more bytes than a pipe holds
        process.stdin.close()
        self.assertEqual(process.stdout.readline(), b"0\n")
        process.stdout.close()
        err = process.stderr.read().decode("utf-8")
        process.stderr.close()
        self.assertEqual((process.wait(), err), (1, ""))


class Blocks(unittest.TestCase):
    """The command filters a block at a time: the pieces must join into the whole signal's result
    in every mode, with windows and origins that reach across the seams and the ends."""

    def test_pieces_join_into_the_whole_result(self):
        numpy = _command.numpy_or_none()
        values = [float((i * 7) % 5 + (i % 3 == 0)) for i in range(90)]
        signal = numpy.array(values) if numpy is not None else array.array("d", values)
        for mode in ("reflect", "mirror", "nearest", "wrap", "constant"):
            for window, origin in [({"size": 1}, 0), ({"size": 4}, 1), ({"size": 5}, -2), ({"size": 9}, 0),
                                   ({"footprint": [True, False, True, True]}, -1)]:
                keywords = dict(window, threshold=0.0, fpeak=1, mode=mode, cval=2.0, origin=origin)
                for block in (1, 3, 8):
                    pieces = list(_command.peak_blocks(signal, keywords, numpy, block=block))
                    self.assertGreater(len(pieces), 3)
                    joined = [0.0] * len(values)
                    for start, flags in pieces:
                        joined[start:start + len(flags)] = [float(flag) for flag in flags]
                    self.assertEqual(joined, list(peak_filter(signal, **keywords)), (keywords, block))


class ProgressBar(CommandCase):
    """A long run draws its bars on standard error where that is a terminal, and only there."""

    def test_bars_on_a_terminal_only(self):
        values = [round(math.sin(i * 0.01) + 0.5 * math.sin(i * 0.731), 4) for i in range(3 * 10 ** 6)]
        name = self.write("long.txt", "".join("%.4f\n" % v for v in values))
        signal = array.array("d", [float("%.4f" % v) for v in values])
        expected = [i for i, flag in enumerate(peak_filter(_command.numpy_or_none().asarray(signal) if HAS_NUMPY
                                                           else signal, size=5)) if flag]
        self.assertGreater(len(expected), 10 ** 5)

        master, slave = pty.openpty()
        process = subprocess.Popen([sys.executable, "-m", "talvor.array.peaks", name, "-o", "out.txt"],
                                   cwd=self.directory, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        seen = b""
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # the child's end closed
                break
            if not data:
                break
            seen += data
        os.close(master)
        self.assertEqual((process.wait(), process.stdout.read()), (0, b""))
        process.stdout.close()
        bars = seen.decode("utf-8")
        for label in ("reading %s [" % name, "filtering ["):
            self.assertIn(label, bars)
        self.assertEqual(bars.count("100%"), 2, bars[-200:])
        with open(self.path("out.txt")) as stream:
            self.assertEqual(indices_of(stream.read()), expected)

        status, out, err = run_command([name, "-o", "again.txt"], self.directory)
        self.assertEqual((status, out, err), (0, "", ""))


@unittest.skipUnless(HAS_DASK, "no dask on this host")
class LongSignal(CommandCase):
    def test_peaks_counted_through_dask(self):
        import numpy
        cases = [  # (options, the same as keyword arguments of expected_peaks)
            (["--samples", "20000", "--chunk", "3000"], {}),
            (["--samples", "20000", "--chunk", "1500", "--workers", "2", "--size", "4", "--fpeak", "0"],
             {"size": 4, "fpeak": 0}),
            (["--samples", "2000", "--chunk", "2", "--size", "7", "--threshold", "0.4", "--mode", "wrap"],
             {"size": 7, "threshold": 0.4, "mode": "wrap"}),
        ]
        for args, rule in cases:
            samples = int(args[1])
            expected = len(expected_peaks(synthetic_block(numpy.arange(samples), numpy).tolist(), **rule))
            self.assertGreater(expected, 10, args)  # a count that says something
            status, out, err = run_command(args + ["-v", "--example"], self.directory)
            self.assertEqual(status, 0, out + err)
            self.assertTrue(re.match(r"^%d peaks in %d samples, \d+\.\d\d s\n$" % (expected, samples), out), out)
            lines = err.splitlines()
            self.assertIn("filter: talvor.array.peaks.peak_filter on a dask array", lines[0])
            on = "on: 2 worker processes, scheduler tcp://127.0.0.1:" if "--workers" in args else "on: dask's threads"
            self.assertEqual(lines[2][:len(on)], on)
        self.assertFalse(os.listdir(self.directory))  # nothing written but the count


@unittest.skipIf(HAS_DASK, "this host has dask")
class LongSignalWithoutDask(CommandCase):
    def test_refused_in_one_line(self):
        status, out, err = run_command(["--samples", "1000"], self.directory)
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith(PROG + "--samples needs dask and numpy"), err)
        self.assertEqual(len(err.splitlines()), 1, err)


class BadInput(CommandCase):
    def test_each_gives_one_line_and_a_failure_status(self):
        missing = self.path("missing.txt")
        words = self.write("words.txt", "1\n2\nabc\n")
        late = self.write("late.txt", "1\n\n\n2,5\n")
        grouped = self.write("grouped.txt", "1\n1_000\n")
        binary = self.write("binary.txt", b"1\n\xff\xfe\x00x\n")
        blank = self.write("blank.txt", "\n  \n")
        infinite = self.write("infinite.txt", "1\ninf\n")
        flat = self.write("flat.npy", npy_bytes([1, 2, 3, 4, 5, 6], shape=(2, 3)))
        complex_npy = self.write("complex.npy", npy_bytes([1, 0, 2, 0], descr="<c16", shape=(2,)))
        short = self.write("short.npy", npy_bytes([1, 2, 3])[:-4])
        header = self.write("header.npy", b"\x93NUMPY\x01\x00\x10\x00{'descr': ] }   ")
        folder = self.path("folder")
        os.mkdir(folder)
        # (options, a piece of the message (None: the module's own words), exit status)
        cases = [
            ([missing], "cannot read %s: No such file or directory" % missing, 1),
            ([words], "%s: line 3 is not a number: 'abc'" % words, 1),
            ([late], "line 4 is not a number: '2,5'", 1),
            ([grouped], "line 2 is not a number: '1_000'", 1),
            ([binary], "line 2 is not a number: '\\xff\\xfe\\x00x'", 1),
            ([blank], "%s holds no numbers" % blank, 1),
            ([infinite, "--svg", "p.svg"], "cannot draw %s: sample 1 is not a finite number" % infinite, 1),
            ([flat], "%s holds a 2-D array; a signal has one axis" % flat, 1),
            ([complex_npy], "complex128" if HAS_NUMPY else "samples of type <c16", 1),
            ([short], "not a .npy file that numpy reads" if HAS_NUMPY else "cut short", 1),
            ([header], "not a .npy file", 1),
            ([folder], "is not a zarr store" if HAS_ZARR else "needs zarr", 1),
            (["--example", "--size", "0"], "size", 1),
            (["--example", "--size", "-3"], "size", 1),
            (["--example", "--size", "4", "--origin", "3"], "origin", 1),
            (["--example", "--mode", "grid-wrap"], "mode", 1),
            (["--example", "--workers", "0"], "workers", 1),
            (["--example", "--fpeak", "3000000000"], None, 1),
            (["--example", "--size", str(2 ** 62)], "a window of %d samples does not fit in memory" % 2 ** 62, 1),
            (["--example", "--size", str(2 ** 64)], "does not fit in memory", 1),
            (["--example", "-o", os.path.join(missing, "out.txt")], "cannot write", 1),
            (["--example", "--svg", os.path.join(missing, "p.svg")], "cannot write", 1),
            (["--example", "--svg", self.directory], "cannot write", 1),
            (["--size", "abc"], "--size", 2),
            (["--size"], "--size", 2),
            (["--fpeak", "1.5"], "--fpeak", 2),
            (["--threshold", "high"], "--threshold", 2),
            (["--footprint", "1,2,1"], "--footprint", 2),
            (["--footprint", "1,1,1", "--size", "3"], "give --size or --footprint, not both", 2),
            (["--bogus"], "--bogus", 2),
            ([words, blank], "unrecognized arguments", 2),
            (["--scheduler", "tcp://127.0.0.1:8786"], "--scheduler goes with --samples", 2),
            (["--samples", "0"], "--samples: must be at least 1", 2),
            (["--samples", "10", "--workers", "0"], "--workers: must be at least 1", 2),
            (["--samples", "10", "--chunk", "-1"], "--chunk: must be at least 1", 2),
            (["--samples", "10", "--workers", "2", "--scheduler", "tcp://127.0.0.1:8786"], "give one of them", 2),
            (["--samples", "10", words], "give it no file", 2),
            (["--samples", "10", "--flags"], "--samples counts its peaks", 2),
            (["--samples", "10", "--svg", "p.svg"], "--samples counts its peaks", 2),
            (["--samples", "10", "--fpeak", "3000000000"], None, 1),
        ]
        for args, fragment, expected_status in cases:
            status, out, err = run_command(args, self.directory, stdin=b"1\n2\n1\n")
            self.assertEqual(status, expected_status, (args, err))
            self.assertEqual(len(err.splitlines()), 1, (args, err))
            self.assertTrue(err.startswith(PROG), err)
            self.assertIn(fragment or "", err)
            self.assertNotIn("Traceback", err)
            self.assertEqual(out, "", args)
            for written in ("p.svg", "out.txt"):
                self.assertFalse(os.path.exists(self.path(written)), args)


if __name__ == "__main__":
    unittest.main()
