"""The capsule that kernel_peak_function returns, looked at from outside through capsule_probe:
what it points to, the parameter block it carries, the kernel reached through it, and how it is
freed. Also what the module's namespace holds after the import."""
import ctypes
import gc
import sys
import unittest

try:
    from StringIO import StringIO  # sys.stderr takes byte strings on 2
except ImportError:
    from io import StringIO

from capsule_probe import run_destructor, run_destructor_on
from host_support import (_kernels, BLOCK_SIZE, LINE, on_this_line, block_bytes, clear_handled_exception, capsule_context,
                          capsule_name, capsule_pointer, clear_context, kernel_peak_function as f, packed, run_kernel)

NAN = float("nan")
INF = float("inf")


class _MallocStatistics(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def bytes_in_use():
    """The C allocator's count of bytes in use after a full collection, or None where the
    allocator keeps no such count (a sanitizer's). A host may free a capsule only when its
    collector runs, and may let its heap grow before a full collection, so every figure is taken
    right after one."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = _MallocStatistics
    gc.collect()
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
    def growth(self, run, rounds):
        """The C allocator's typical growth over one run(): the median over `rounds` runs, after a
        warm-up run that lets the host's own memory for capsules, frames and tracebacks settle in
        place. A leak grows in every round; a host's own one-off growth (its collector's tables
        now and then) in one."""
        if bytes_in_use() is None:
            self.skipTest("the C allocator here keeps no statistics")
        run()
        growths = []
        for _ in range(rounds):
            before = bytes_in_use()
            run()
            growths.append(bytes_in_use() - before)
        return sorted(growths)[rounds // 2]

    def test_blocks_are_freed_with_their_capsules(self):
        count = 20000
        start = bytes_in_use()
        capsules = [f() for _ in range(count)]
        if start is not None:
            self.assertGreaterEqual(bytes_in_use() - start, count * BLOCK_SIZE)  # the statistics see the blocks
        del capsules
        self.assertLess(self.growth(lambda: [f() for _ in range(count)], 3), count * 4)

    def test_no_growth_over_a_million_capsules_and_failures(self):
        failing = [((1.0, 2, 3), {}), ((), {"size": 3}), (("x",), {}), ((0.0, 2 ** 31), {})]

        def make_and_fail():
            for _ in range(25000):
                f(0.5, fpeak=2)
                for args, kwds in failing:
                    try:
                        f(*args, **kwds)
                    except (TypeError, OverflowError):
                        pass
                clear_handled_exception()

        # 8 rounds of 25000 capsules and 100000 failures, a million calls in all; a lost block
        # would show as 400 kB a round, a lost traceback entry as more.
        self.assertLess(self.growth(make_and_fail, 8), 25000)

    def test_a_block_freed_while_an_exception_is_pending_leaves_it_pending(self):
        pending = raised(ZeroDivisionError)

        def destroy_while_raising():
            for _ in range(20000):
                capsule = f()  # held, so that its own end comes once nothing is pending
                try:
                    run_destructor(capsule, pending)
                except ZeroDivisionError as error:
                    self.assertIs(error, pending[1])
                else:
                    self.fail("the pending exception did not survive the destructor")

        saved, sys.stderr = sys.stderr, StringIO()
        try:
            destroy_while_raising()  # a block freed twice aborts the run, at once or under a sanitizer
        finally:
            printed, sys.stderr = sys.stderr.getvalue(), saved
        self.assertEqual(printed, "")
        self.assertLess(self.growth(destroy_while_raising, 3), 20000 * 4)

    def capsule_without_block(self):
        libc = ctypes.CDLL(None)
        libc.free.argtypes = [ctypes.c_void_p]
        capsule = f()
        libc.free(clear_context(capsule))
        return capsule

    def test_a_capsule_without_a_block_leaves_a_pending_exception_alone(self):
        # The holder's exception is not the destructor's: whether nothing is pending or an
        # exception is, it has nothing to free and nothing to say, and leaves what it found.
        pending = raised(ZeroDivisionError)
        saved, sys.stderr = sys.stderr, StringIO()
        try:
            capsule = self.capsule_without_block()
            run_destructor(capsule, (None, None, None))
            try:
                run_destructor(self.capsule_without_block(), pending)
            except ZeroDivisionError:
                left = sys.exc_info()
            else:
                left = None
            # Dropped while an exception unwinds the frame that holds it.
            try:
                [self.capsule_without_block(), 1 / 0]
            except ZeroDivisionError:
                unwound = True
            del capsule
            gc.collect()
            printed = sys.stderr.getvalue()
        finally:
            sys.stderr = saved
        self.assertEqual(printed, "")
        self.assertIsNotNone(left, "the pending exception did not survive the destructor")
        self.assertIs(left[1], pending[1])
        self.assertIs(left[2].tb_next, pending[2])  # below the entry of the frame that called it
        self.assertTrue(unwound)

    def test_its_own_failure_is_reported_twice(self):
        # Handed something that is no capsule, it cannot read a context: a failure of its own,
        # which it cannot pass on, so it reports it and clears it.
        capsule = f()
        saved, sys.stderr = sys.stderr, StringIO()
        try:
            run_destructor_on(capsule, "not a capsule")
            printed = sys.stderr.getvalue()
        finally:
            sys.stderr = saved
        report, unraisable = printed.split(on_this_line("Exception ValueError", "Exception ignored in:"))
        self.assertTrue(report.startswith("ValueError: "), printed)
        self.assertIn(str(sys.last_value), unraisable)
        self.assertIn("talvor.array.peaks._kernels._destructor_cap", unraisable)
        self.assertIs(sys.last_type, ValueError)


def raised(error_type):
    """A sys.exc_info() triple, traceback included, of an error_type raised here."""
    try:
        raise error_type("raised for the destructor")
    except error_type:
        return sys.exc_info()


class NamespaceTests(unittest.TestCase):
    def test_module_namespace_after_import(self):
        namespace = vars(_kernels)
        self.assertEqual(namespace["__test__"], {})
        self.assertIs(type(namespace["__test__"]), dict)
        self.assertIs(namespace["__builtins__"], sys.modules["__builtin__" if LINE == 2 else "builtins"])
        self.assertEqual(_kernels.__name__, "talvor.array.peaks._kernels")
        self.assertEqual(f.__module__, "talvor.array.peaks._kernels")
        self.assertEqual(f.__name__, "kernel_peak_function")
        self.assertIs(namespace["kernel_peak_function"], f)
        for hidden in ["_kernel_function", "_destructor_cap", "_kernel_peak_function"]:
            self.assertNotIn(hidden, dir(_kernels))
        self.assertIn("_extension_runtime", sys.modules)


if __name__ == "__main__":
    unittest.main()
