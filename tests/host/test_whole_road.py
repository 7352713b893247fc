"""The whole road on the Python 2.7 host: import, kernel_peak_function(threshold, fpeak=...), then
the window_filter stand-in running the capsule over a signal, against the outputs that the real
scipy.ndimage.generic_filter gave for the same kernel and parameters (fixtures/, written by
make_fixture.py). Also the stand-in's own handling of bad calls."""
import ctypes
import json
import os
import sys
import unittest

import window_filter

from host_support import host_error, kernel_peak_function

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "generic_filter_cases.json")


def floats(hex_strings):
    return [float.fromhex(text) for text in hex_strings]


class WholeRoadTests(unittest.TestCase):
    def test_outputs_match_the_real_filter_routine_bit_for_bit(self):
        with open(FIXTURE) as stored:
            cases = json.load(stored)["cases"]
        verdicts = set()
        for number, case in enumerate(cases):
            capsule = kernel_peak_function(float.fromhex(case["threshold"]), fpeak=case["fpeak"])
            output = window_filter.generic_filter(floats(case["values"]), capsule, case["size"],
                                                  mode=str(case["mode"]), cval=float.fromhex(case["cval"]))
            self.assertEqual([value.hex() for value in output], case["output"],
                             "case %d: %r" % (number, dict(case, output=None)))
            verdicts.update(case["output"])
        self.assertEqual(verdicts, {(0.0).hex(), (1.0).hex()})


class StandInTests(unittest.TestCase):
    def setUp(self):
        self.capsule = kernel_peak_function()

    def test_bad_calls(self):
        not_a_float = host_error(ctypes.pythonapi.PyFloat_AsDouble, ctypes.c_double, "x")
        named = ctypes.pythonapi.PyCapsule_New
        named.restype = ctypes.py_object
        named.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        cases = [
            (([1.0], self.capsule, 3), {"mode": "wrap"}, ValueError, "mode must be 'reflect' or 'constant', not 'wrap'"),
            (([1.0], self.capsule, 0), {}, ValueError, "size must be at least 1, not 0"),
            (([1.0], self.capsule, -2), {}, ValueError, "size must be at least 1, not -2"),
            (([1.0, "x"], self.capsule, 3), {}, type(not_a_float), str(not_a_float)),
            ((5, self.capsule, 3), {}, TypeError, "values must be a sequence of numbers"),
            (([1.0], "not a capsule", 3), {}, ValueError, None),
            (([1.0], named(1, "named", None), 3), {}, ValueError, None),
        ]
        for args, kwds, expected_type, text in cases:
            try:
                window_filter.generic_filter(*args, **kwds)
            except expected_type as error:
                if text is not None:
                    self.assertEqual(str(error), text)
            else:
                self.fail("generic_filter(*%r, **%r) did not raise %s" % (args, kwds, expected_type.__name__))

    def test_arguments_by_keyword_and_any_sequence(self):
        peaks = window_filter.generic_filter(values=(0, 2, 1, 3L, 1.5), capsule=self.capsule, size=3)
        self.assertEqual(peaks, [0.0, 1.0, 0.0, 1.0, 0.0])
        self.assertEqual(window_filter.generic_filter([], self.capsule, 3), [])
        # constant 4.0 beyond both ends: the last sample no longer falls towards its edge
        self.assertEqual(window_filter.generic_filter([0, 2, 1, 3], self.capsule, 3, cval=4.0, mode="constant"),
                         [0.0, 1.0, 0.0, 0.0])

    def test_reference_counts_are_unchanged_after_filtering(self):
        values = [float(n % 3) for n in range(50)]
        before = sys.getrefcount(self.capsule), sys.getrefcount(values)
        for _ in range(100):
            window_filter.generic_filter(values, self.capsule, 5)
            self.assertRaises(ValueError, window_filter.generic_filter, values, self.capsule, 5, "nearest")
            self.assertRaises(TypeError, window_filter.generic_filter, values + ["x"], self.capsule, 5)
        self.assertEqual((sys.getrefcount(self.capsule), sys.getrefcount(values)), before)


if __name__ == "__main__":
    unittest.main()
