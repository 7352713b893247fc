"""The module's capsules under the window_filter stand-in for the filter routine, on any host:
kernel_peak_function(threshold, fpeak=...) and the stand-in running the capsule over a signal,
against the outputs that the real scipy.ndimage.generic_filter gave for the same kernel and
parameters (fixtures/, written by make_fixture.py). Also the stand-in's own handling of bad
calls."""
import ctypes
import json
import os
import sys
import unittest

import window_filter

from capsule_probe import as_double
from host_support import KERNEL_TYPE, LONG, counts_references, host_error, kernel_peak_function, make_capsule

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "generic_filter_cases.json")


def floats(hex_strings):
    return [float.fromhex(text) for text in hex_strings]


def load_fixture():
    with open(FIXTURE) as stored:
        return json.load(stored)


class RecordingKernel(object):
    """A kernel of the test's own, in a capsule of its own: it writes down every window and the
    user data it is called with, and answers with status."""

    def __init__(self, status=1):
        self.calls = []
        self.context = ctypes.c_double(0.0)  # only its address matters
        self.function = KERNEL_TYPE(self.record)  # kept alive as long as the capsule is used
        self.status = status
        self.capsule = make_capsule(ctypes.cast(self.function, ctypes.c_void_p).value,
                                    context=ctypes.addressof(self.context))

    def record(self, window, length, result, user_data):
        self.calls.append(([window[k] for k in range(length)], user_data))
        result[0] = -float(len(self.calls))
        return self.status


class AgainstTheRealFilterRoutine(unittest.TestCase):
    def test_outputs_match_the_real_filter_routine_bit_for_bit(self):
        cases = load_fixture()["cases"]
        verdicts = set()
        for number, case in enumerate(cases):
            capsule = kernel_peak_function(float.fromhex(case["threshold"]), fpeak=case["fpeak"])
            output = window_filter.generic_filter(floats(case["values"]), capsule, case["size"],
                                                  mode=str(case["mode"]), cval=float.fromhex(case["cval"]))
            self.assertEqual([value.hex() for value in output], case["output"],
                             "case %d: %r" % (number, dict(case, output=None)))
            verdicts.update(case["output"])
        self.assertEqual(verdicts, {(0.0).hex(), (1.0).hex()})

    def test_windows_match_the_real_filter_routine(self):
        for case in load_fixture()["windows"]:
            kernel = RecordingKernel()
            output = window_filter.generic_filter(floats(case["values"]), kernel.capsule, case["size"],
                                                  str(case["mode"]), float.fromhex(case["cval"]))
            label = dict(case, windows=None)
            self.assertEqual([[x.hex() for x in window] for window, _ in kernel.calls], case["windows"], label)
            self.assertEqual(set(user_data for _, user_data in kernel.calls), {ctypes.addressof(kernel.context)})
            self.assertEqual(output, [-float(n) for n in range(1, len(case["values"]) + 1)], label)


class StandInTests(unittest.TestCase):
    def setUp(self):
        self.capsule = kernel_peak_function()

    def test_bad_calls(self):
        not_a_float = host_error(as_double, "x")
        cases = [
            (([1.0], self.capsule, 3), {"mode": "wrap"}, ValueError, "mode must be 'reflect' or 'constant', not 'wrap'"),
            (([1.0], self.capsule, 0), {}, ValueError, "size must be at least 1, not 0"),
            (([1.0], self.capsule, -2), {}, ValueError, "size must be at least 1, not -2"),
            (([1.0, "x"], self.capsule, 3), {}, type(not_a_float), str(not_a_float)),
            ((5, self.capsule, 3), {}, TypeError, "values must be a sequence of numbers"),
            (([1.0], "not a capsule", 3), {}, ValueError, None),
            (([1.0], make_capsule(1, name="named"), 3), {}, ValueError, None),
        ]
        for args, kwds, expected_type, text in cases:
            try:
                window_filter.generic_filter(*args, **kwds)
            except expected_type as error:
                if text is not None:
                    self.assertEqual(str(error), text)
            else:
                self.fail("generic_filter(*%r, **%r) did not raise %s" % (args, kwds, expected_type.__name__))

    def test_a_kernel_reporting_failure_stops_the_filter(self):
        kernel = RecordingKernel(status=0)
        self.assertRaises(RuntimeError, window_filter.generic_filter, [1.0, 2.0, 3.0], kernel.capsule, 3)
        self.assertEqual(len(kernel.calls), 1)

    def test_arguments_by_keyword_and_any_sequence(self):
        peaks = window_filter.generic_filter(values=(0, 2, 1, LONG(3), 1.5), capsule=self.capsule, size=3)
        self.assertEqual(peaks, [0.0, 1.0, 0.0, 1.0, 0.0])
        self.assertEqual(window_filter.generic_filter([], self.capsule, 3), [])
        # constant 4.0 beyond both ends: the last sample no longer falls towards its edge
        self.assertEqual(window_filter.generic_filter([0, 2, 1, 3], self.capsule, 3, cval=4.0, mode="constant"),
                         [0.0, 1.0, 0.0, 0.0])

    @counts_references
    def test_reference_counts_are_unchanged_after_filtering(self):
        values = [float(n % 3) for n in range(50)]
        watched = [self.capsule, values, values[1]]
        before = [sys.getrefcount(item) for item in watched]
        for _ in range(100):
            window_filter.generic_filter(values, self.capsule, 5)
            self.assertRaises(ValueError, window_filter.generic_filter, values, self.capsule, 5, "nearest")
            self.assertRaises(TypeError, window_filter.generic_filter, values + ["x"], self.capsule, 5)
        self.assertEqual([sys.getrefcount(item) for item in watched], before)


if __name__ == "__main__":
    unittest.main()
