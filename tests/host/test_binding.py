"""kernel_peak_function(threshold=0.0, fpeak=1): how the arguments are bound and converted, the
exceptions and traceback entries of a failing call, and the references it leaves alone.

Most calls go through apply() (Python 2's own, or capsule_probe's on 3), which hands the keyword
dictionary to the module as it was built, in its own iteration order, whatever its keys are."""
import gc
import sys
import unittest

from capsule_probe import as_double, as_long, call
from host_support import (ENTRY_FILE, LINE, LONG, QUALIFIED_NAME, SHOWN_NAME, TEXT, Switch, apply, block_bytes,
                          clear_handled_exception, counts_references, failure, host_error,
                          kernel_peak_function as f, on_this_host, on_this_line, packed)

NAN = float("nan")
INF = float("inf")
TOO_LARGE = "value too large to convert to int"


class Raises(object):
    """A number whose conversions raise one particular exception."""

    def __init__(self, error):
        self.error = error

    def convert(self):
        raise self.error

    __int__ = __float__ = convert


class Returns(object):
    """A number whose conversions return whatever it was given."""

    def __init__(self, value):
        self.value = value

    def convert(self):
        return self.value

    __int__ = __float__ = convert


class StrSubclass(str):
    pass


class OtherHash(TEXT):
    """Equal to a str key but hashed apart from it, so that a dictionary keeps both and a lookup
    by the str misses it."""

    def __new__(cls, text, hash_value):
        self = TEXT.__new__(cls, text)
        self.hash_value = hash_value
        return self

    def __hash__(self):
        return self.hash_value


class RefusesComparison(str):
    """A key that reads as a parameter name but whose comparison with that name raises."""

    def __new__(cls, text):
        self = str.__new__(cls, text)
        self.error = LookupError("no comparison")
        return self

    def __eq__(self, other):
        raise self.error

    __hash__ = str.__hash__


class NotADict(object):
    """A keyword mapping that is no dictionary, as C code may hand one to a function."""

    def keys(self):
        return ["threshold"]

    def __getitem__(self, key):
        return 1.0


MODULE_ENTRY = [(ENTRY_FILE, 80, QUALIFIED_NAME, None)]


def message(error):
    return (type(error), str(error))


def int_error(value):
    """The host's own exception from int(value), as message() gives it."""
    try:
        int(value)
    except Exception as error:
        return message(error)
    raise AssertionError("int(%r) did not fail" % (value,))


class TracebackEntryCase(unittest.TestCase):
    def setUp(self):
        self.switch = Switch(False)
        self.switch.__enter__()

    def tearDown(self):
        self.switch.__exit__(None, None, None)

    def assert_fails(self, args, kwds, expected_type, expected_message, label=None, entries=MODULE_ENTRY):
        """The call fails with exactly this exception and leaves exactly these entries (by default
        one, the module's), with no Python frame below them."""
        error, found, _ = failure(apply, f, args, kwds)
        label = label or "f(*%r, **%r)" % (args, kwds)
        self.assertEqual(message(error), (expected_type, expected_message), label)
        self.assertEqual(found, entries, label)
        return error


class BindingTests(TracebackEntryCase):
    def test_accepted_forms_fill_the_block(self):
        cases = [
            ((), {}, (0.0, 1.0)),
            ((2.5,), {}, (2.5, 1.0)),
            ((2.5, 3), {}, (2.5, 3.0)),
            ((), {"threshold": 2.5}, (2.5, 1.0)),
            ((), {"fpeak": 3}, (0.0, 3.0)),
            ((), {"fpeak": 0, "threshold": -1.0}, (-1.0, 0.0)),
            ((2.5,), {"fpeak": 3}, (2.5, 3.0)),
            ((), {u"fpeak": 3, u"threshold": 2.5}, (2.5, 3.0)),
            ((2.5,), {u"fpeak": 3}, (2.5, 3.0)),
            # keys equal to the names but not the interpreter's interned strings
            ((), {"".join(["thres", "hold"]): 4.0, u"".join([u"fp", u"eak"]): 5}, (4.0, 5.0)),
            # a key that only the walk over the whole dictionary finds
            ((), {OtherHash(u"fpeak", 12345): 3}, (0.0, 3.0)),
        ]
        # Two distinct keys for one open parameter: the later one in iteration order wins. Hashes
        # and insertion order (one or the other decides, by host) put the unicode key before the
        # byte string in some dictionaries, after it in others.
        later_values = set()
        for hash_value in range(8):
            for pair in [{"fpeak": 2, OtherHash(u"fpeak", hash_value): 3},
                         {OtherHash(u"fpeak", hash_value): 3, "fpeak": 2}]:
                later_values.add(list(pair.values())[-1])
                cases.append(((), pair, (0.0, float(list(pair.values())[-1]))))
        self.assertEqual(later_values, {2, 3})
        for args, kwds, expected in cases:
            self.assertEqual(block_bytes(apply(f, args, kwds)), packed(*expected), (args, kwds))
        self.assertEqual(block_bytes(f()), packed(0.0, 1.0))
        self.assertEqual(block_bytes(f(**{})), packed(0.0, 1.0))
        self.assertEqual(block_bytes(f(**{u"threshold": 6.0})), packed(6.0, 1.0))

    def test_binding_messages(self):
        name = "kernel_peak_function()"
        multiple = name + " got multiple values for keyword argument '%s'"
        unexpected = name + " got an unexpected keyword argument '%s'"
        not_strings = name + " keywords must be strings"
        cases = [
            ((1.0, 2, 3), {}, name + " takes at most 2 positional arguments (3 given)"),
            ((1.0, 2, 3, 4), {"fpeak": 1}, name + " takes at most 2 positional arguments (4 given)"),
            ((1.0,), {"threshold": 2.0}, multiple % "threshold"),
            ((1.0,), {u"threshold": 2.0}, multiple % "threshold"),
            ((1.0, 2), {"threshold": 2.0}, multiple % "threshold"),
            ((1.0, 2), {"fpeak": 2}, multiple % "fpeak"),
            ((), {"foo": 1}, unexpected % "foo"),
            ((1.0, 2), {"foo": 1}, unexpected % "foo"),
            ((), {"fpeak": 2, "Threshold": 1}, unexpected % "Threshold"),
            ((), {"k" * 300: 1}, unexpected % ("k" * 200)),
        ]
        for args, kwds, text in cases:
            self.assert_fails(args, kwds, TypeError, text)

    def test_keys_the_hosts_treat_apart(self):
        # CPython hands every key to the module, even through f(**d), and the module refuses it
        # with its own entry. PyPy's own call path refuses a key that is not a string before the
        # module runs, so no entry of the module's is pushed; and a unicode key that is not ASCII
        # kills PyPy itself (see the README), so it is never passed there (None).
        module_refuses = (TypeError, "kernel_peak_function() keywords must be strings", MODULE_ENTRY)
        host_refuses = (TypeError, "keywords must be strings", [])
        # A key that is not ASCII is shown as the host shows text: escaped on 2, as itself on 3.
        unexpected = "kernel_peak_function() got an unexpected keyword argument '%s'" % on_this_line(
            "caf\\xe9", u"caf\xe9")
        #        args          kwds                      on CPython                   on PyPy
        cases = [
            ((), {1: 2}, module_refuses, host_refuses),
            ((1.0, 2), {1: 2}, module_refuses, host_refuses),
            ((), {"fpeak": 2, 7: 1}, module_refuses, host_refuses),
            ((1.0, 2, 3), {"foo": 1, 1: 2},
             (TypeError, "kernel_peak_function() takes at most 2 positional arguments (3 given)", MODULE_ENTRY),
             host_refuses),
            ((), {u"caf\xe9": 1}, (TypeError, unexpected, MODULE_ENTRY), None),
            ((1.0, 2), {u"caf\xe9": 1}, (TypeError, unexpected, MODULE_ENTRY), None),
        ]
        for args, kwds, on_cpython, on_pypy in cases:
            expected = on_this_host(on_cpython, on_pypy)
            if expected is None:
                continue
            expected_type, text, entries = expected
            self.assert_fails(args, kwds, expected_type, text, entries=entries)
            # The same through a ** call, below the frame of the lambda that makes it.
            error, found, _ = failure(lambda: f(*args, **kwds))
            self.assertEqual((message(error), found[1:]), ((expected_type, text), entries), (args, kwds))

    def test_a_bytes_key_names_a_keyword_on_2_only(self):
        # On 2 bytes are the str type, so b"fpeak" binds fpeak; on 3 the key is not a string.
        for kwds, block in [({b"fpeak": 2}, (0.0, 2.0)), ({b"fpeak": 2, "threshold": 1.5}, (1.5, 2.0))]:
            if LINE == 2:
                self.assertEqual(block_bytes(apply(f, (), kwds)), packed(*block))
            else:
                self.assert_fails((), kwds, TypeError, "kernel_peak_function() keywords must be strings")

    def test_a_failing_comparison_in_the_direct_lookup(self):
        # The 3 line's own binding reports an error raised while a key is compared with a
        # parameter's name; the 2 line's drops it, and the walk then binds the key by its text.
        for args, name, value, block in [((), "threshold", 0.5, (0.5, 1.0)), ((2.5,), "fpeak", 3, (2.5, 3.0))]:
            key = RefusesComparison(name)
            kwds = {key: value}
            if LINE == 2:
                self.assertEqual(block_bytes(apply(f, args, kwds)), packed(*block), name)
                continue
            error, entries, _ = failure(apply, f, args, kwds)
            self.assertIs(error, key.error, name)
            self.assertEqual(entries[:1], MODULE_ENTRY, name)
            self.assertEqual([entry[2] for entry in entries[1:]], ["__eq__"], name)

    def test_keywords_that_are_no_dictionary(self):
        # CPython passes a mapping from C on as it is, and the module fails the call as the host
        # fails a bad internal call. PyPy's own call path makes a dictionary of a mapping and
        # refuses anything else before the module runs.
        bad_call = (SystemError, "bad argument to internal function", MODULE_ENTRY)
        #        keywords                 on CPython  on PyPy
        cases = [(NotADict(), bad_call, packed(1.0, 1.0)),
                 ([("threshold", 1.0)], bad_call, (TypeError, "argument after ** must be a mapping, not list", []))]
        for kwds, on_cpython, on_pypy in cases:
            expected = on_this_host(on_cpython, on_pypy)
            if not isinstance(expected, tuple):
                self.assertEqual(block_bytes(call(f, (), kwds)), expected, repr(kwds))
                continue
            expected_type, end, expected_entries = expected
            error, entries, _ = failure(call, f, (), kwds)  # Python 2's apply() takes only a dictionary
            self.assertIs(type(error), expected_type, repr(kwds))
            self.assertEqual(str(error), end)
            self.assertEqual(entries, expected_entries, repr(kwds))

    def test_which_fault_is_reported(self):
        multiple = "kernel_peak_function() got multiple values for keyword argument 'threshold'"
        unexpected = "kernel_peak_function() got an unexpected keyword argument 'foo'"
        host_float_error = host_error(as_double, "x")
        cases = [
            ((1.0, 2, 3), {"foo": 1}, TypeError, "kernel_peak_function() takes at most 2 positional arguments (3 given)"),
            (("x",), {"foo": 1}, TypeError, unexpected),  # keywords before any conversion
            (("x", "y"), {}, type(host_float_error), str(host_float_error)),  # threshold before fpeak
            ((1.0, "y"), {}, TypeError, "an integer is required"),
        ]
        for args, kwds, expected_type, text in cases:
            self.assert_fails(args, kwds, expected_type, text)

        # Several faulty keys: the first one in the dictionary's own order decides, whichever
        # order the host keeps.
        faults = {"foo": unexpected, "threshold": multiple}
        for keys in [["foo", "threshold", "fpeak"], ["fpeak", "threshold", "foo"]]:
            kwds = {}
            for key in keys:
                kwds[key] = 2
            first = [key for key in kwds if key in faults][0]
            self.assert_fails((1.0,), kwds, TypeError, faults[first], repr(keys))


class ConversionTests(TracebackEntryCase):
    def test_thresholds_are_stored_bit_for_bit(self):
        for value, stored in [(-1.0, -1.0), (NAN, NAN), (-0.0, -0.0), (INF, INF), (-INF, -INF),
                              (5e-324, 5e-324), (7, 7.0), (2 ** 53 + 1, float(2 ** 53 + 1)), (True, 1.0),
                              (Returns(0.25), 0.25)]:
            self.assertEqual(block_bytes(f(value)), packed(stored, 1.0), repr(value))
            self.assertEqual(block_bytes(f(threshold=value)), packed(stored, 1.0), repr(value))

    def test_refused_thresholds(self):
        own = ValueError("threshold conversion failed")
        self.assertIs(failure(f, Raises(own))[0], own)
        for value in ["x", u"1.0", None, [1.0], Returns(1)]:
            expected = host_error(as_double, value)
            self.assert_fails((value,), {}, type(expected), str(expected), repr(value))

    def test_accepted_fpeaks(self):
        cases = [(-1, -1), (0, 0), (2 ** 31 - 1, 2 ** 31 - 1), (-2 ** 31, -2 ** 31), (LONG(5), 5),
                 (LONG(2 ** 31 - 1), 2 ** 31 - 1), (3.9, 3), (-3.9, -3), (True, 1), (StrSubclass("3"), 3),
                 (Returns(4), 4), (Returns(LONG(6)), 6)]
        for value, stored in cases:
            self.assertEqual(block_bytes(f(0.5, value)), packed(0.5, float(stored)), repr(value))
            self.assertEqual(block_bytes(f(fpeak=value)), packed(0.0, float(stored)), repr(value))

    def test_refused_fpeaks(self):
        own = ArithmeticError("fpeak conversion failed")
        self.assertIs(failure(f, fpeak=Raises(own))[0], own)

        host_overflow = host_error(as_long, 2 ** 63)
        cases = [(value, OverflowError, TOO_LARGE)
                 for value in [2 ** 31, -2 ** 31 - 1, LONG(2 ** 31), LONG(-2 ** 31 - 1), 2.0 ** 40]]
        cases += [(value, TypeError, "an integer is required") for value in ["3", u"3", b"3", "x", u"", b""]]
        cases += [
            (2 ** 63, type(host_overflow), str(host_overflow)),
            (-2 ** 70, type(host_overflow), str(host_error(as_long, -2 ** 70))),
            (StrSubclass("x"),) + int_error(StrSubclass("x")),
            (None,) + int_error(None),
            (NAN,) + int_error(NAN),
            (Returns(2.5),) + int_error(Returns(2.5)),
        ]
        for value, expected_type, text in cases:
            self.assert_fails((0.0, value), {}, expected_type, text, repr(value))


class FailureEntryTests(TracebackEntryCase):
    def entry_name(self, args, kwds, switch):
        with Switch(switch):
            error, entries, code = failure(apply, f, args, kwds)
        self.assertEqual(len(entries), 1)
        self.assertEqual(entries[0][:2], (ENTRY_FILE, 80))
        return error, entries[0][2], code

    def test_the_switch_decides_whether_the_implementation_line_shows(self):
        three = ((1.0, 2, 3), {})
        text = "kernel_peak_function() takes at most 2 positional arguments (3 given)"

        class Undecidable(object):
            def __bool__(self):
                raise RuntimeError("no truth value")

            __nonzero__ = __bool__

        for switch in [True, 1, "yes", [0]]:
            error, name, _ = self.entry_name(three[0], three[1], switch)
            self.assertEqual(str(error), text)
            self.assertTrue(SHOWN_NAME.match(name), (name, switch))
        for switch in [False, 0, "", None, Undecidable()]:
            error, name, _ = self.entry_name(three[0], three[1], switch)
            self.assertEqual(message(error), (TypeError, text), repr(switch))
            self.assertEqual(name, QUALIFIED_NAME, repr(switch))

        # An absent switch is created as false.
        error, name, _ = self.entry_name(three[0], three[1], Switch.missing)
        self.assertEqual(name, QUALIFIED_NAME)
        with Switch(Switch.missing) as switch:
            failure(f, 1.0, 2, 3)
            self.assertIs(switch.module.cline_in_traceback, False)

    def test_implementation_lines_and_code_objects(self):
        positional = ((1.0, 2, 3), {})
        keyword = ((), {"foo": 1})
        conversion = (("x",), {})
        lines = {}
        codes = {}
        for label, (args, kwds) in [("positional", positional), ("keyword", keyword), ("conversion", conversion)]:
            _, name, codes[label] = self.entry_name(args, kwds, True)
            lines[label] = int(SHOWN_NAME.match(name).group(1))
            self.assertGreater(lines[label], 0)
        self.assertEqual(len(set(lines.values())), 3, lines)  # each failing statement its own line

        # A place that fails again reuses its code object; with the switch off every place at
        # line 80 shares one, and the shown and plain entries never mix.
        self.assertIs(self.entry_name(positional[0], positional[1], True)[2], codes["positional"])
        self.assertIsNot(codes["positional"], codes["keyword"])
        plain = self.entry_name(positional[0], positional[1], False)[2]
        self.assertIs(self.entry_name(keyword[0], keyword[1], False)[2], plain)
        self.assertEqual(plain.co_name, QUALIFIED_NAME)
        self.assertEqual(plain.co_filename, ENTRY_FILE)

    def test_an_exception_raised_in_python_keeps_its_own_frames(self):
        own = ValueError("raised by the conversion")
        with Switch(True):
            error, entries, _ = failure(f, Raises(own))
        self.assertIs(error, own)
        self.assertTrue(SHOWN_NAME.match(entries[0][2]), entries[0][2])
        self.assertEqual([entry[2] for entry in entries[1:]], ["convert"])


class Roomy(object):
    """A number too large for the interpreter's small-object allocator, so that a sanitizer sees
    the moment it is freed."""
    __slots__ = tuple("slot%d" % i for i in range(40))

    def __init__(self, value):
        self.slot0 = value

    def __float__(self):
        return self.slot0

    __int__ = __float__


class ClearsTheCallersDict(object):
    """A threshold whose conversion empties the ** dictionary it was passed in."""

    def __init__(self, value):
        self.value = value
        self.kwds = {}

    def __float__(self):
        self.kwds.clear()
        return self.value


class DeletesOnCompare(str):
    """A key that hashes like another name and deletes an entry of its dictionary the first
    time it is compared, which the lookup of that name does."""

    def __new__(cls, text, kwds, victim):
        self = str.__new__(cls, text)
        self.kwds, self.victim = kwds, victim
        return self

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        if self.victim in self.kwds:
            del self.kwds[self.victim]
        return str.__eq__(self, other)


class HostileCallerTests(unittest.TestCase):
    """User code that runs during the call drops the caller's last reference to an argument
    that is already bound. The call must still see the argument it bound."""

    def clearing_call(self):
        threshold = ClearsTheCallersDict(0.5)
        threshold.kwds = {"threshold": threshold, "fpeak": Roomy(3)}
        return block_bytes(f(**threshold.kwds)), packed(0.5, 3.0)

    def deleting_lookup(self):
        kwds = {"threshold": Roomy(0.25)}
        kwds[DeletesOnCompare("fpeak", kwds, "threshold")] = 4
        return block_bytes(f(**kwds)), packed(0.25, 4.0)

    def failing_conversion(self):
        # The fpeak that is freed meanwhile is refused, as it would have been anyway.
        threshold = ClearsTheCallersDict(0.5)
        threshold.kwds = {"threshold": threshold, "fpeak": Roomy("3")}
        error, entries, _ = failure(lambda: f(**threshold.kwds))
        return (message(error), entries[1:]), (int_error(Roomy("3")),
                                               [(ENTRY_FILE, 80, QUALIFIED_NAME, None)])

    def calls(self):
        return [self.clearing_call, self.deleting_lookup, self.failing_conversion]

    def test_bound_arguments_outlive_the_callers_references(self):
        for call in self.calls():
            got, expected = call()
            self.assertEqual(got, expected, call.__name__)

    @counts_references
    def test_hostile_calls_keep_no_arguments(self):
        # Every instance holds its class: one left behind would show here. A failure's
        # traceback ties its frames into cycles, which only the collector frees.
        def class_references():
            gc.collect()
            return sys.getrefcount(Roomy), sys.getrefcount(ClearsTheCallersDict)

        for call in self.calls():
            call()
        before = class_references()
        for _ in range(100):
            for call in self.calls():
                call()
        self.assertEqual(class_references(), before)


@counts_references
class ReferenceTests(unittest.TestCase):
    def test_calls_leave_the_arguments_reference_counts_alone(self):
        threshold = float("1.25")
        fpeak = int("12345")
        big = 2 ** 80
        text = "".join(["n", "o"])
        own = ValueError("raised by a conversion")
        key = u"".join([u"fp", u"eak"])
        unknown = "".join(["fo", "o"])
        raising = Raises(own)
        converted = int("123456")
        wrong = Returns(float("2.5"))
        calls = [
            ((threshold, fpeak), {}),
            ((threshold,), {key: fpeak}),
            ((), {"threshold": threshold, key: fpeak}),
            ((threshold, fpeak, text), {}),
            ((threshold,), {unknown: fpeak}),
            ((threshold,), {"threshold": threshold}),
            ((text,), {}),
            ((threshold, text), {}),
            ((threshold, big), {}),
            ((raising,), {}),
            ((threshold, raising), {}),
            ((threshold, wrong), {}),
            ((Returns(threshold), Returns(converted)), {}),
        ]
        watched = [threshold, fpeak, big, text, own, key, unknown, raising, converted, wrong, wrong.value]

        def call_all():
            for args, kwds in calls:
                try:
                    apply(f, args, kwds)
                except Exception:
                    pass
                clear_handled_exception()
                # Raising own again on 3 adds to the traceback it already carries, whose frames
                # hold raising: start each raise afresh.
                own.__traceback__ = None

        call_all()  # the first failures build the cached code objects
        before = [sys.getrefcount(item) for item in watched]
        for _ in range(300):
            call_all()
        self.assertEqual([sys.getrefcount(item) for item in watched], before)

    def test_the_caller_holds_the_only_reference_to_a_new_capsule(self):
        capsule = f(1.0, 2)
        self.assertEqual(sys.getrefcount(capsule), 2)  # the local name and getrefcount's argument


if __name__ == "__main__":
    unittest.main()
