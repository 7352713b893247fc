"""python -m talvor.array.peaks: the peaks of a signal read from a file or standard input.

The signal is filtered by peak_filter on its native road (a numpy array where numpy can be
imported, else an array.array('d')), a block of samples at a time so that a long run can show
its progress; the result is the same as the whole signal filtered at once. The peaks' indices (or
every sample's flag) go to standard output or a file, one a line, and an SVG drawing of the
signal and its peaks where one is asked for. --samples filters a long synthetic signal through
dask instead and prints the count of its peaks. Every failure it foresees ends it with one line
on standard error and a non-zero status. Written in what Python 2.7 and 3 both read.
"""
from __future__ import print_function

import argparse
import errno
import math
import os
import platform
import sys

from talvor.array.peaks import peak_filter
from talvor.array.peaks._terminal import CommandError, Progress, UsageError, one_line

PROG = "python -m talvor.array.peaks"
NAME = "talvor.array.peaks"  # what the error lines start with

# Samples filtered per call: enough that a call costs far more than its setting up, few enough
# that the bar moves.
BLOCK = 1 << 20


class Parser(argparse.ArgumentParser):
    # argparse prints the usage block before its message; one line is easier to act on.
    def error(self, message):
        raise UsageError(message)


def parse_arguments(argv):
    parser = Parser(prog=PROG, description="Find the peaks of a signal with talvor.array.peaks.peak_filter and "
                                           "write their indices, one a line.")
    parser.add_argument("file", nargs="?", metavar="FILE",
                        help="the signal: a file of numbers, one a line (blank lines skipped); a .npy file; the "
                             "folder of a zarr store (where zarr is installed); - or nothing for standard input")
    parser.add_argument("--example", action="store_true",
                        help="without FILE, filter the built-in example signal (200 samples) in place of standard "
                             "input (with --samples, the synthetic signal is filtered)")
    window = parser.add_argument_group("the window and the rule (peak_filter's arguments)")
    window.add_argument("--size", type=int, metavar="N", help="the window's length in samples (default 5, without --footprint)")
    window.add_argument("--footprint", type=footprint_flags, metavar="FLAGS",
                        help="the window as 0s and 1s separated by commas, such as 1,1,0,1,1")
    window.add_argument("--threshold", type=float, metavar="T", default=0.0, help="the lowest value a peak may have (default 0.0)")
    window.add_argument("--fpeak", type=int, metavar="N", default=1,
                        help="the widest flat top allowed, in equal neighbouring pairs (default 1)")
    window.add_argument("--mode", default="reflect", metavar="MODE",
                        help="how the window is filled beyond the ends: reflect (default), mirror, nearest, wrap or "
                             "constant")
    window.add_argument("--cval", type=float, metavar="C", default=0.0, help="the value beyond the ends in mode constant (default 0.0)")
    window.add_argument("--origin", type=int, metavar="N", default=0, help="shifts the window, as in scipy.ndimage (default 0)")
    window.add_argument("--workers", type=int, metavar="W",
                        help="threads that filter (default 1; -1 every core); with --samples, a local cluster of this "
                             "many worker processes")
    output = parser.add_argument_group("what is written")
    output.add_argument("--flags", action="store_true", help="every sample's flag, 1 for a peak and 0 elsewhere, in "
                                                           "place of the peaks' indices")
    output.add_argument("-o", "--output", metavar="FILE", help="the file the indices or flags go to (default: standard output)")
    output.add_argument("--svg", metavar="FILE", help="also draw the signal and its peaks into this SVG file")
    output.add_argument("-v", "--verbose", action="store_true",
                        help="say on standard error what was filtered, how, and where the results went")
    long_run = parser.add_argument_group("a long synthetic signal through dask (numpy and dask needed)")
    long_run.add_argument("--samples", type=int, metavar="N", help="filter a synthetic signal this long and print its peaks' count")
    long_run.add_argument("--chunk", type=int, metavar="N", default=10 ** 6, help="samples per chunk (default 10**6)")
    long_run.add_argument("--scheduler", metavar="ADDRESS", help="on the cluster whose scheduler is at this address")
    options = parser.parse_args(argv)
    if options.size is not None and options.footprint is not None:
        raise UsageError("give --size or --footprint, not both")
    if options.size is None and options.footprint is None:
        options.size = 5
    if options.samples is None:
        if options.scheduler is not None:
            raise UsageError("--scheduler goes with --samples")
        return options
    if options.file is not None:
        raise UsageError("--samples makes its own signal; give it no file")
    if options.flags or options.output is not None or options.svg is not None:
        raise UsageError("--samples counts its peaks; --flags, --output and --svg go with a signal that is read")
    if options.workers is not None and options.scheduler is not None:
        raise UsageError("--workers starts a cluster, --scheduler names one: give one of them")
    for name in ("samples", "workers", "chunk"):
        value = getattr(options, name)
        if value is not None and value < 1:
            raise UsageError("argument --%s: must be at least 1 with --samples, not %d" % (name, value))
    return options


def footprint_flags(text):
    items = text.split(",")
    if not all(item.strip() in ("0", "1") for item in items):
        raise argparse.ArgumentTypeError("give 0s and 1s separated by commas, such as 1,1,0,1,1")
    return [item.strip() == "1" for item in items]


def filter_keywords(options):
    """peak_filter's keyword arguments from the options."""
    keywords = dict(threshold=options.threshold, fpeak=options.fpeak, mode=options.mode, cval=options.cval,
                    origin=options.origin)
    if options.footprint is not None:
        keywords["footprint"] = options.footprint
    else:
        keywords["size"] = options.size
    if options.workers is not None and options.samples is None:
        keywords["workers"] = options.workers
    return keywords


def peak_blocks(signal, keywords, numpy, block=BLOCK):
    """(start, flags) for consecutive pieces of peak_filter(signal, **keywords), equal to the
    whole signal filtered at once. The inner samples go a block at a time, each block with the
    samples its windows reach; the samples near the ends all go in one short signal of both ends
    side by side, so that every mode finds beyond them what it finds beyond the whole signal's
    (wrap, each end's neighbour across the other). A signal too short for that goes whole."""
    n = len(signal)
    reach = max(window_length(keywords), 1) + abs(keywords["origin"])  # no window reaches further from its sample
    if n <= 4 * reach + block:
        yield 0, peak_filter(signal, **keywords)
        return
    head, tail = signal[:2 * reach], signal[n - 2 * reach:]
    ends = peak_filter(head + tail if numpy is None else numpy.concatenate((head, tail)), **keywords)
    yield 0, ends[:reach]
    for start in range(reach, n - reach, block):
        stop = min(start + block, n - reach)
        yield start, peak_filter(signal[start - reach:stop + reach], **keywords)[reach:reach + stop - start]
    yield n - reach, ends[len(ends) - reach:]


def refusals_told(pieces, name, keywords):
    """The pieces, with peak_filter's refusals as CommandErrors."""
    while True:
        try:
            piece = next(pieces)
        except StopIteration:
            return
        except MemoryError:
            raise CommandError("a window of %d samples does not fit in memory" % window_length(keywords))
        except (TypeError, ValueError, OverflowError) as error:  # an argument, or the signal's type
            raise CommandError("%s: %s" % (name, one_line(error)))
        yield piece


def window_length(keywords):
    return len(keywords["footprint"]) if "footprint" in keywords else keywords["size"]


def flag_lines(flags, numpy):
    """Every sample's flag, one a line."""
    return "".join("1\n" if flag else "0\n" for flag in ((flags != 0).tolist() if numpy is not None else flags))


def peak_indices(start, flags, numpy):
    if numpy is not None:
        return (numpy.flatnonzero(flags) + start).tolist()
    return [start + i for i, flag in enumerate(flags) if flag]


def open_for_writing(path):
    try:
        return open(path, "w")
    except (IOError, OSError) as error:
        raise CommandError("cannot write %s: %s" % (path, error.strerror or one_line(error)))


def write(stream, name, text):
    try:
        stream.write(text)
    except (IOError, OSError) as error:
        if error.errno == errno.EPIPE and stream is sys.stdout:
            raise  # for main, which ends quietly
        raise CommandError("cannot write %s: %s" % (name, error.strerror or one_line(error)))


def numpy_or_none():
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def road_name(numpy, signal):
    host = "%s %d.%d" % (platform.python_implementation(), sys.version_info[0], sys.version_info[1])
    if numpy is None:
        return "an array.array('d') (%s, no numpy)" % host
    return "a numpy array of %s (%s, numpy %s)" % (signal.dtype, host, numpy.__version__)


def window_name(keywords):
    if "footprint" in keywords:
        text = "footprint %s" % ",".join("1" if flag else "0" for flag in keywords["footprint"])
    else:
        text = "size %d" % keywords["size"]
    text += ", threshold %r, fpeak %d, mode %s" % (keywords["threshold"], keywords["fpeak"], keywords["mode"])
    if keywords["mode"] == "constant":
        text += ", cval %r" % keywords["cval"]
    if keywords["origin"]:
        text += ", origin %d" % keywords["origin"]
    return text


def finite_samples(signal, name, numpy):
    """The samples as floats, for the picture, which needs a place for every one."""
    values = signal.tolist() if numpy is not None else list(signal)
    for i, value in enumerate(values):
        value = float(value)
        if math.isnan(value) or math.isinf(value):
            raise CommandError("cannot draw %s: sample %d is not a finite number" % (name, i))
    return [float(value) for value in values]


def filter_signal(options, report):
    numpy = numpy_or_none()
    if options.example and options.file is None:
        from talvor.array.peaks._signals import example_signal
        import array
        values = array.array("d", example_signal())
        signal, name = (values if numpy is None else numpy.frombuffer(values, dtype=numpy.float64)), "built-in example"
    else:
        from talvor.array.peaks._signal_input import read_signal
        signal, name = read_signal("-" if options.file is None else options.file, numpy)
    values = None if options.svg is None else finite_samples(signal, name, numpy)
    keywords = filter_keywords(options)

    progress = Progress("filtering", len(signal))
    svg = stream = None
    peaks, count = [], 0
    try:
        for start, flags in refusals_told(peak_blocks(signal, keywords, numpy), name, keywords):
            if stream is None:  # the first piece shows that peak_filter takes the arguments
                svg = None if options.svg is None else open_for_writing(options.svg)
                stream = sys.stdout if options.output is None else open_for_writing(options.output)
            indices = peak_indices(start, flags, numpy)
            count += len(indices)
            if values is not None:
                peaks += indices
            text = flag_lines(flags, numpy) if options.flags else "".join("%d\n" % i for i in indices)
            write(stream, options.output or "standard output", text)
            progress.advance(len(flags))
    except BaseException:
        if svg is not None:  # not drawn, and left as it was opened
            svg.close()
        raise
    finally:
        progress.finish()
        if stream is not None and stream is not sys.stdout:
            stream.close()
    if svg is not None:
        from talvor.array.peaks._picture import svg_picture
        title = "%s: %d peaks in %d samples (%s)" % (name, count, len(values), window_name(keywords))
        with svg:
            write(svg, options.svg, svg_picture(values, peaks, options.threshold, title))

    report("filter: talvor.array.peaks.peak_filter on %s" % road_name(numpy, signal))
    report("signal: %s, %d samples; %s" % (name, len(signal), window_name(keywords)))
    report("peaks: %d, %s to %s" % (count, "flags" if options.flags else "indices", options.output or "standard output"))
    if options.svg is not None:
        report("svg: %s" % options.svg)


def run(argv):
    options = parse_arguments(argv)

    def report(line):
        if options.verbose:
            sys.stderr.write(line + "\n")
    if options.samples is None:
        return filter_signal(options, report)
    from talvor.array.peaks._long_run import count_peaks
    keywords = filter_keywords(options)
    try:
        count_peaks(options.samples, options.chunk, keywords, options.workers, options.scheduler, report)
    except MemoryError:
        raise CommandError("a window of %d samples does not fit in memory" % window_length(keywords))
    except (TypeError, ValueError, OverflowError) as error:
        raise CommandError(one_line(error))


def main(argv):
    try:
        run(argv)
        sys.stdout.flush()
    except CommandError as error:
        sys.stderr.write("%s: error: %s\n" % (NAME, error))
        status = error.exit_status
    except KeyboardInterrupt:
        sys.stderr.write("%s: stopped\n" % NAME)
        status = 130
    except (IOError, OSError) as error:  # standard output, flushed
        if error.errno != errno.EPIPE:  # a reader that stopped reading (| head) wants no message
            sys.stderr.write("%s: error: cannot write standard output: %s\n" % (NAME, error.strerror or error))
        status = 1
    else:
        return 0
    # Nothing more may reach a standard output that has gone away, not even at exit.
    try:
        sys.stdout.flush()
    except (IOError, OSError):
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return status
