"""peak_filter without numpy: array.array('d') in, array.array('d') out, through the native module.

Usage: python doubles_road_tests.py [--hide-numpy] [unittest arguments]

Where the host has numpy, --hide-numpy makes it unimportable first, so that this road is the one
taken. Every mode (the constant with NaN and numbers), origin and size, footprints given as
sequences of bools, signals of no sample, one, and fewer than the window, against a plain
statement of the rule and, case by case, against the outputs of scipy's real generic_filter stored
in tests/host/fixtures; output given, output the input itself, several worker counts; and every
bad argument refused before anything is written. Written in what Python 2.7 and 3 both read.
"""
import array
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "host", "fixtures", "generic_filter_cases.json")
sys.path.insert(0, HERE)
import plain_rule  # noqa: E402

if "--hide-numpy" in sys.argv:
    sys.argv.remove("--hide-numpy")

    class HideNumpy(object):
        def find_module(self, name, path=None):  # Python 2's protocol
            return self if name.split(".")[0] == "numpy" else None

        def load_module(self, name):
            raise ImportError("No module named %s (hidden by the test)" % name)

        def find_spec(self, name, path=None, target=None):  # Python 3's
            if name.split(".")[0] == "numpy":
                raise ImportError("No module named %s (hidden by the test)" % name)

    sys.meta_path.insert(0, HideNumpy())

from talvor.array.peaks import peak_filter  # noqa: E402

NAN = float("nan")
INF = float("inf")

MODES = [("reflect", 0.0), ("mirror", 0.0), ("nearest", 0.0), ("wrap", 0.0), ("constant", NAN),
         ("constant", 1.0), ("constant", -INF)]
PARAMETERS = [(0.0, 1), (0.5, 0), (-INF, 3), (NAN, 2), (1.5, -1)]


def doubles(values):
    return array.array("d", values)


def raw(values):
    """The bytes of doubles, so that NaN, and the sign of zeros, compare."""
    held = doubles(values)
    return held.tobytes() if hasattr(held, "tobytes") else held.tostring()


def signals():
    """(label, values): small integers with plateaus everywhere, and specials."""
    ties = [float((i * 7 + i // 3) % 3) for i in range(40)]
    specials = [[0.0, -0.0, 1.0, 2.0, NAN, INF, -INF][(i * 5) % 7] for i in range(23)]
    return [("ties", ties), ("specials", specials), ("one sample", [2.0]), ("two samples", [1.0, 3.0]),
            ("five samples", [0.0, 2.0, 1.0, 2.0, 0.5]), ("no sample", [])]


class AgainstThePlainRule(unittest.TestCase):
    def check(self, values, label, threshold=0.0, fpeak=1, mode="reflect", cval=0.0, origin=0, size=None,
              footprint=None, workers=1):
        extent = size if footprint is None else len(footprint)
        flags = None if footprint is None else [bool(f) for f in footprint]
        expected = plain_rule.filtered(values, (len(values),), (extent,), (origin,), flags, mode, cval, threshold,
                                       fpeak)
        got = peak_filter(doubles(values), size=size, footprint=footprint, threshold=threshold, fpeak=fpeak,
                          mode=mode, cval=cval, origin=origin, workers=workers)
        self.assertEqual((type(got), got.typecode), (array.array, "d"), label)
        self.assertEqual(raw(got), raw(expected), "%s: %r, expected %r" % (label, list(got), expected))
        return expected

    def test_sizes_origins_and_modes(self):
        verdicts = set()
        number = 0
        for label, values in signals():
            for size in (1, 2, 3, 4, 5, 8, 13, 4 * len(values) + 3):
                for origin in sorted(set(range(-(size // 2), (size - 1) // 2, max(1, size // 3))) |
                                     {(size - 1) // 2}):
                    for mode, cval in MODES:
                        threshold, fpeak = PARAMETERS[number % len(PARAMETERS)]
                        workers = (1, 2, -1)[number % 3]
                        number += 1
                        verdicts.update(self.check(values, "%s, size %d, origin %d, %s %r" % (
                            label, size, origin, mode, cval), threshold, fpeak, mode, cval, origin, size=size,
                            workers=workers))
        self.assertEqual(verdicts, {0.0, 1.0})

    def test_footprints(self):
        footprints = [[True, False, True, True], (1, 0, 0, 0, 0, 1), [False, True, False], [True],
                      [0, 1, 1, 0, 0, 1, 1, 1]]
        for label, values in signals():
            for footprint in footprints:
                for mode, cval in MODES:
                    length = len(footprint)
                    for origin in (-(length // 2), 0, (length - 1) // 2):
                        self.check(values, "%s, %r, %s, origin %d" % (label, footprint, mode, origin), mode=mode,
                                   cval=cval, origin=origin, footprint=footprint)
        values = signals()[0][1]
        expected = self.check(values, "footprint", footprint=[1, 0, 1])
        got = peak_filter(doubles(values), footprint=(f for f in [True, False, True]))  # read once
        self.assertEqual(raw(got), raw(expected))


class AgainstGenericFilter(unittest.TestCase):
    """The cases that scipy's generic_filter ran with the kernel, stored as float.hex() strings."""

    def test_stored_cases(self):
        with open(FIXTURE) as stream:
            cases = json.load(stream)["cases"]
        self.assertGreater(len(cases), 10)
        for case in cases:
            values = [float.fromhex(v) for v in case["values"]]
            got = peak_filter(doubles(values), size=case["size"], threshold=float.fromhex(case["threshold"]),
                              fpeak=case["fpeak"], mode=case["mode"], cval=float.fromhex(case["cval"]), workers=2)
            self.assertEqual(raw(got), raw([float.fromhex(v) for v in case["output"]]), case)


class Outputs(unittest.TestCase):
    def test_output_given_or_the_input_itself(self):
        values = [0.0, 3.0, 1.0, 2.0, 2.0, -1.0, 5.0, 4.5]
        expected = plain_rule.filtered(values, (8,), (3,), (0,), None, "reflect", 0.0, 0.0, 1)
        output = doubles([7.0] * 8)
        self.assertIs(peak_filter(doubles(values), size=3, output=output), output)
        self.assertEqual(raw(output), raw(expected))
        data = doubles(values)
        self.assertIs(peak_filter(data, size=3, output=data, workers=4), data)
        self.assertEqual(raw(data), raw(expected))

    def test_refused_before_anything_is_written(self):
        data = doubles([0.0, 1.0, 0.0, 2.0])
        cases = [
            (dict(size=3, output=doubles([7.0] * 3)), ValueError, "output has 3 samples and the input 4"),
            (dict(footprint=[[1, 1], [1, 1]]), ValueError, "footprint has more axes than the array's one"),
            (dict(footprint=[0, 0]), ValueError, "footprint must hold at least one True"),
            (dict(footprint=[]), ValueError, "footprint must hold at least one True"),
            (dict(footprint="101"), TypeError, "footprint must be a sequence of bools"),
            (dict(footprint=[1, None]), TypeError, "footprint must be a sequence of bools"),
            (dict(size=(3, 3)), ValueError, "size has 2 entries and the array 1 axes"),
            (dict(size=4, origin=2), ValueError, "origin 2 on axis 0 moves the window of 4 samples off its element"),
            (dict(size=2 ** 62), MemoryError, ""),
            (dict(size=2 ** 63 - 1), MemoryError, ""),
            (dict(size=2 ** 63), MemoryError, ""),
        ]
        for kwds, expected_type, text in cases:
            output = kwds.pop("output", doubles([7.0] * 4))
            with self.assertRaises(expected_type) as caught:
                peak_filter(data, output=output, **kwds)
            self.assertIn(text, str(caught.exception), kwds)
            self.assertEqual(list(output), [7.0] * len(output), kwds)
        self.assertEqual(list(data), [0.0, 1.0, 0.0, 2.0])

    def test_anything_else_needs_numpy(self):
        data = doubles([0.0, 1.0, 0.0])
        for input, output in [([0.0, 1.0, 0.0], None), (array.array("f", [0.0, 1.0, 0.0]), None),
                              (array.array("d", [0.0, 1.0, 0.0]), array.array("f", [0.0] * 3)),
                              (data, float), (data, [0.0] * 3)]:
            with self.assertRaises(ImportError) as caught:
                peak_filter(input, size=3, output=output)
            self.assertIn("peak_filter() needs numpy for any input but a 1-D array.array('d')", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
