"""The capsule that kernel_peak_function returns, looked at from outside through ctypes: what it
points to, the parameter block it carries, the kernel reached through it, and how it is freed.
Also what the module's namespace holds after the import."""
import StringIO
import __builtin__
import ctypes
import sys
import unittest

from host_support import (_kernels, block_bytes, capsule_context, capsule_name, capsule_pointer,
                          clear_context, kernel_peak_function as f, packed, run_kernel)

NAN = float("nan")
INF = float("inf")


class _MallocStatistics(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def bytes_in_use():
    """The C allocator's count of bytes in use, or None where it keeps none (a sanitizer's)."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = _MallocStatistics
    return libc.mallinfo2().uordblks or None


class CapsuleTests(unittest.TestCase):
    def test_capsule_carries_the_kernel_and_its_own_block(self):
        first, second = f(2.0, 3), f(-INF, 0)
        self.assertIsNone(capsule_name(first))
        self.assertIsNotNone(capsule_pointer(first))
        self.assertEqual(capsule_pointer(first), capsule_pointer(second))
        self.assertNotEqual(capsule_context(first), capsule_context(second))
        self.assertEqual(block_bytes(first), packed(2.0, 3.0))
        self.assertEqual(block_bytes(second), packed(-INF, 0.0))

    def test_kernel_reads_the_block_it_is_handed(self):
        # (threshold, fpeak, window, verdict): the threshold and the plateau width each decide.
        cases = [
            (0.0, 1, [0.0, 1.0, 0.0], 1.0),
            (2.0, 1, [0.0, 1.0, 0.0], 0.0),
            (NAN, 1, [-6.0, -5.0, -7.0], 1.0),
            (0.0, 1, [0.0, 1.0, 1.0, 0.0], 1.0),
            (0.0, 0, [0.0, 1.0, 1.0, 0.0], 0.0),
            (0.0, 2, [0.0, 1.0, 1.0, 1.0, 0.0], 1.0),
            (0.0, 1, [0.0, 1.0, 1.0, 1.0, 0.0], 0.0),
            (0.0, 1, [1.0, 1.0, 0.0], 1.0),  # a plateau may reach the window's edge
            (0.0, 1, [0.0, 2.0, 1.0, 3.0], 0.0),
            (0.0, 1, [], 0.0),
        ]
        for threshold, fpeak, window, verdict in cases:
            status, result = run_kernel(f(threshold, fpeak), window)
            self.assertEqual((status, result), (1, verdict), (threshold, fpeak, window))


def capsule_on_the_stack_when_raising(make_capsule=f):
    # The capsule is a temporary of the expression; the interpreter releases it while the
    # ZeroDivisionError is already pending.
    return (make_capsule(), 1 // 0)


class FreeingTests(unittest.TestCase):
    count = 20000

    def bytes_in_use_around(self, run):
        """The C allocator's bytes in use before and after run(), or None where it keeps no
        statistics. A first run goes before both, so that the interpreter's own memory for capsule
        objects is already in place."""
        run()
        before = bytes_in_use()
        run()
        return None if before is None else (before, bytes_in_use())

    def test_blocks_are_freed_with_their_capsules(self):
        held = [None] * self.count
        while_held = []

        def fill_and_drop():
            for i in range(self.count):
                held[i] = f()
            while_held.append(bytes_in_use())
            for i in range(self.count):
                held[i] = None

        measured = self.bytes_in_use_around(fill_and_drop)
        if measured is None:
            self.skipTest("the C allocator here keeps no statistics")
        before, after = measured
        self.assertGreaterEqual(while_held[-1] - before, self.count * 16)  # the statistics see the blocks
        self.assertLess(after - before, self.count * 4)

    def test_a_block_freed_while_an_exception_is_pending_leaves_it_pending(self):
        def raise_many():
            for _ in range(self.count):
                self.assertRaises(ZeroDivisionError, capsule_on_the_stack_when_raising)

        saved, sys.stderr = sys.stderr, StringIO.StringIO()
        try:
            measured = self.bytes_in_use_around(raise_many)
        finally:
            printed, sys.stderr = sys.stderr.getvalue(), saved
        self.assertEqual(printed, "")
        if measured is not None:  # else the sanitizer lane catches a double or a bad free
            before, after = measured
            self.assertLess(after - before, self.count * 4)

    def test_a_capsule_without_a_block(self):
        libc = ctypes.CDLL(None)
        libc.free.argtypes = [ctypes.c_void_p]

        def capsule_without_block():
            capsule = f()
            libc.free(clear_context(capsule))
            return capsule

        saved, sys.stderr = sys.stderr, StringIO.StringIO()
        try:
            # Nothing pending: the destructor has nothing to free and nothing to say.
            capsule = capsule_without_block()
            del capsule
            quiet = sys.stderr.getvalue()

            # Pending: it cannot pass the exception on, so it reports it twice and clears it; the
            # frame then ends without an exception, which the interpreter itself objects to.
            self.assertRaises(SystemError, capsule_on_the_stack_when_raising, capsule_without_block)
            printed = sys.stderr.getvalue()
        finally:
            sys.stderr = saved
        self.assertEqual(quiet, "")
        self.assertEqual(printed.count("ZeroDivisionError"), 2, printed)
        self.assertIn("Traceback (most recent call last)", printed)
        self.assertIn("Exception ZeroDivisionError", printed)
        self.assertIn("talvor.array.peaks._kernels._destructor_cap", printed)
        self.assertIs(sys.last_type, ZeroDivisionError)



class NamespaceTests(unittest.TestCase):
    def test_module_namespace_after_import(self):
        namespace = vars(_kernels)
        self.assertEqual(namespace["__test__"], {})
        self.assertIs(type(namespace["__test__"]), dict)
        self.assertIs(namespace["__builtins__"], __builtin__)
        self.assertEqual(_kernels.__name__, "talvor.array.peaks._kernels")
        self.assertEqual(f.__module__, "talvor.array.peaks._kernels")
        self.assertEqual(f.__name__, "kernel_peak_function")
        self.assertIs(namespace["kernel_peak_function"], f)
        for hidden in ["_kernel_function", "_destructor_cap", "_kernel_peak_function"]:
            self.assertNotIn(hidden, dir(_kernels))
        self.assertIn("_extension_runtime", sys.modules)


if __name__ == "__main__":
    unittest.main()
