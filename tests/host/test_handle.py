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


class FreeingTests(unittest.TestCase):
    def test_blocks_are_freed_with_their_capsules(self):
        count = 20000
        held = [None] * count

        def fill():
            for i in range(count):
                held[i] = f()

        def drop():
            for i in range(count):
                held[i] = None

        fill()
        drop()  # the interpreter's own memory for capsule objects is now in place
        base = bytes_in_use()
        if base is None:
            self.skipTest("the C allocator here keeps no statistics")
        fill()
        while_held = bytes_in_use() - base
        drop()
        after = bytes_in_use() - base
        self.assertGreaterEqual(while_held, count * 16)  # the blocks are what the count sees
        self.assertLess(after, count * 4)

    def test_a_block_freed_while_an_exception_is_pending_leaves_it_pending(self):
        def capsule_on_the_stack_when_raising():
            # The capsule is a temporary of the expression; the interpreter releases it while the
            # ZeroDivisionError is already pending.
            return (f(), 1 // 0)

        saved, sys.stderr = sys.stderr, StringIO.StringIO()
        try:
            self.assertRaises(ZeroDivisionError, capsule_on_the_stack_when_raising)
        finally:
            printed, sys.stderr = sys.stderr.getvalue(), saved
        self.assertEqual(printed, "")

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
            def raise_while_releasing():
                return (capsule_without_block(), 1 // 0)

            self.assertRaises(SystemError, raise_while_releasing)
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
