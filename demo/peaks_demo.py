"""Finds the peaks of a signal with the native peak kernel and draws them.

    peaks_demo.py [FILE] [--threshold T] [--fpeak N] [--size S] [--svg PATH]
    peaks_demo.py --samples N [--workers W | --scheduler ADDRESS] [--chunk C] [--threshold T] ...

FILE holds one number per line (blank lines are skipped); without it a built-in sample is used.
The signal is filtered by talvor.array.peaks.peak_filter on its native road: as a numpy array
when this interpreter has numpy, else as an array.array of doubles (the Python 2.7 hosts). The
peaks are printed one per line and drawn into an SVG picture of the signal.

With --samples the signal is a long synthetic one, made chunk by chunk where it is filtered: a
dask array filtered by peak_filter on dask's threads, on a local cluster of W worker processes,
or on the cluster whose scheduler is at ADDRESS. A progress bar runs while it works; the number of
peaks and the time taken are printed.
"""
from __future__ import print_function

import argparse
import math
import os
import platform
import sys
import time
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from long_signal import synthetic_block  # noqa: E402  (the --samples signal; the cluster benchmark's too)

PROG = "peaks_demo"


class DemoError(Exception):
    """A problem with the user's input or surroundings: reported in one line, never a traceback."""
    exit_status = 1


class UsageError(DemoError):
    exit_status = 2


class Parser(argparse.ArgumentParser):
    # argparse prints the usage block before its message; one line is easier to act on.
    def error(self, message):
        raise UsageError(message)


def parse_arguments(argv):
    parser = Parser(prog=PROG, description="Find and draw the peaks of a signal.")
    parser.add_argument("file", nargs="?", help="numbers, one per line (default: a built-in sample)")
    parser.add_argument("--threshold", type=float, default=0.0, help="lowest value a peak may have (default 0.0)")
    parser.add_argument("--fpeak", type=int, default=1, help="widest flat top allowed, in equal pairs (default 1)")
    parser.add_argument("--size", type=int, default=5, help="window length, at least 1 (default 5)")
    parser.add_argument("--svg", default="peaks.svg", help="where to write the picture (default peaks.svg)")
    parser.add_argument("--samples", type=int, help="filter a synthetic signal this long through dask instead")
    parser.add_argument("--workers", type=int, help="with --samples: on a local cluster of this many processes")
    parser.add_argument("--scheduler", help="with --samples: on the cluster whose scheduler is at this address")
    parser.add_argument("--chunk", type=int, default=10 ** 6, help="with --samples: samples per chunk (default 10**6)")
    options = parser.parse_args(argv)
    if options.size < 1:
        raise UsageError("argument --size: must be at least 1, not %d" % options.size)
    if options.samples is None:
        if options.workers is not None or options.scheduler is not None:
            raise UsageError("--workers and --scheduler go with --samples")
    else:
        if options.file is not None:
            raise UsageError("--samples makes its own signal; give it no file")
        if options.workers is not None and options.scheduler is not None:
            raise UsageError("--workers starts a cluster, --scheduler names one: give one of them")
        for name in ("samples", "workers", "chunk"):
            value = getattr(options, name)
            if value is not None and value < 1:
                raise UsageError("argument --%s: must be at least 1, not %d" % (name, value))
    return options


def sample_signal():
    """200 samples: three broad humps with a faster ripple on them, rounded to two decimals so
    that some neighbours tie, and one ripple's crest flattened into four equal samples to show
    what fpeak lets through."""
    values = []
    for i in range(200):
        x = i / 200.0
        hump = math.sin(2 * math.pi * 3 * x) * (0.7 + 0.3 * math.sin(2 * math.pi * x))
        ripple = 0.2 * math.sin(2 * math.pi * 19 * x)
        values.append(round(hump + ripple, 2))
    values[149:153] = [0.6] * 4
    return values


def read_signal(path):
    try:
        with open(path) as stream:
            lines = stream.readlines()
    except (IOError, OSError) as error:
        raise DemoError("cannot read %s: %s" % (path, error.strerror or error))
    values = []
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text:
            continue
        try:
            value = float(text)
        except ValueError:
            raise DemoError("%s: line %d is not a number: %r" % (path, number, text))
        # The picture needs a place for every sample; NaN and the infinities have none.
        if math.isnan(value) or math.isinf(value):
            raise DemoError("%s: line %d is not a finite number: %r" % (path, number, text))
        values.append(value)
    if not values:
        raise DemoError("%s holds no numbers" % path)
    return values


def check_kernel(threshold, fpeak):
    """The module's own checks of the kernel's parameters, and both native modules importable."""
    try:
        from talvor.array.peaks import _arrays, _kernels  # noqa: F401
    except ImportError as error:
        raise DemoError("cannot import the native modules of talvor.array.peaks: %s" % error)
    try:
        _kernels.kernel_peak_function(threshold, fpeak=fpeak)
    except (TypeError, ValueError, OverflowError) as error:
        raise DemoError("the kernel refused threshold %r, fpeak %d: %s" % (threshold, fpeak, error))


def find_filter():
    """peak_filter on the signal as this interpreter holds it, and a name for that road."""
    from talvor.array.peaks import peak_filter
    host = "%s %d.%d" % (platform.python_implementation(), sys.version_info[0], sys.version_info[1])
    try:
        import numpy
    except ImportError:
        import array

        def doubles_filter(values, options):
            return peak_filter(array.array("d", values), size=options.size, threshold=options.threshold,
                               fpeak=options.fpeak, mode="reflect")
        return doubles_filter, ("talvor.array.peaks.peak_filter, native road, on an array.array('d') (%s, no numpy)"
                                % host)

    def numpy_filter(values, options):
        return peak_filter(numpy.asarray(values, float), size=options.size, threshold=options.threshold,
                           fpeak=options.fpeak, mode="reflect")
    return numpy_filter, "talvor.array.peaks.peak_filter, native road, on a numpy array (%s, numpy %s)" % (
        host, numpy.__version__)


def long_run(options):
    """Filters --samples synthetic samples through the dask road and reports the peaks' count."""
    try:
        import numpy
        import dask
        import dask.array
        from dask.diagnostics import ProgressBar
    except ImportError as error:
        raise DemoError("--samples needs dask and numpy (Debian: python3-dask), which this interpreter cannot "
                        "import: %s" % error)
    from talvor.array.peaks import peak_filter

    signal = dask.array.arange(options.samples, chunks=options.chunk, dtype=numpy.int64).map_blocks(
        synthetic_block, numpy, dtype=numpy.float64)
    count = dask.array.count_nonzero(peak_filter(signal, size=options.size, threshold=options.threshold,
                                                 fpeak=options.fpeak))
    print("filter: talvor.array.peaks.peak_filter, native road, on a dask array (%s %d.%d, numpy %s, dask %s)"
          % (platform.python_implementation(), sys.version_info[0], sys.version_info[1], numpy.__version__,
             dask.__version__))
    print("signal: synthetic, %d samples in %d chunks; size %d, threshold %r, fpeak %d"
          % (options.samples, signal.numblocks[0], options.size, options.threshold, options.fpeak))
    if options.workers is None and options.scheduler is None:
        print("on: dask's threads")
        start = time.time()
        with ProgressBar():
            peaks = int(count.compute(scheduler="threads"))
    else:
        try:
            import distributed
        except ImportError as error:
            raise DemoError("--workers and --scheduler need dask.distributed (Debian: python3-distributed): %s"
                            % error)
        import logging
        cluster = None
        if options.workers is not None:
            # Its web server on any free port: left unnamed it takes 8787, or warns on stderr when another
            # cluster has that.
            cluster = distributed.LocalCluster(n_workers=options.workers, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address=":0",
                                               silence_logs=logging.ERROR)
        try:
            with distributed.Client(cluster or options.scheduler, timeout=30) as client:
                print("on: %d worker processes, scheduler %s" % (len(client.scheduler_info()["workers"]),
                                                                  client.scheduler.address))
                start = time.time()
                future = client.compute(count)
                distributed.progress(future)
                sys.stdout.write("\n")  # this progress bar ends without one
                peaks = int(future.result())
        except (IOError, OSError) as error:
            raise DemoError("cannot reach the scheduler at %s: %s" % (options.scheduler, error))
        finally:
            if cluster is not None:
                cluster.close()
    elapsed = time.time() - start
    print("%d peak%s in %d samples, %.2f s" % (peaks, "" if peaks == 1 else "s", options.samples, elapsed))


def svg_picture(values, peaks, threshold, title):
    """The signal as a polyline over its index, each peak a circle on it, the threshold a dashed
    line when it falls inside the plot, in a frame labelled at its corners."""
    width, height, margin, pad = 800, 320, 56, 8
    left, right, top, bottom = margin, width - margin / 2, margin / 2 + 8, height - margin
    low, high = min(values), max(values)
    if low == high:  # a flat signal still needs a vertical scale
        low, high = low - 1, high + 1
    last = max(len(values) - 1, 1)

    def x(i):
        return left + (right - left) * i / float(last)

    def y(v):  # kept off the frame by a few pixels, so that markers at the extremes stay whole
        return bottom - pad - (bottom - top - 2 * pad) * (v - low) / float(high - low)

    points = " ".join("%.2f,%.2f" % (x(i), y(v)) for i, v in enumerate(values))
    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
        'font-family="sans-serif" font-size="12">' % (width, height, width, height),
        '<rect width="100%" height="100%" fill="white"/>',
        '<text x="%d" y="18" font-size="14">%s</text>' % (left, escape(title)),
        '<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#888"/>'
        % (left, top, right - left, bottom - top),
        '<text x="%d" y="%.2f" text-anchor="end">%g</text>' % (left - 6, y(high) + 4, high),
        '<text x="%d" y="%.2f" text-anchor="end">%g</text>' % (left - 6, y(low) + 4, low),
        '<text x="%d" y="%d" text-anchor="middle">0</text>' % (left, bottom + 18),
        '<text x="%d" y="%d" text-anchor="middle">%d</text>' % (right, bottom + 18, len(values) - 1),
        '<text x="%d" y="%d" text-anchor="middle">sample index</text>' % ((left + right) / 2, bottom + 36),
    ]
    if low <= threshold <= high:
        parts += [
            '<line x1="%d" y1="%.2f" x2="%d" y2="%.2f" stroke="#999" stroke-dasharray="4 3"/>'
            % (left, y(threshold), right, y(threshold)),
            '<text x="%d" y="%.2f" text-anchor="end" fill="#777">threshold</text>' % (right - 4, y(threshold) - 4),
        ]
    parts.append('<polyline class="signal" points="%s" fill="none" stroke="#2060c0" stroke-width="1.5"/>' % points)
    for i in peaks:
        parts.append('<circle class="peak" cx="%.2f" cy="%.2f" r="4" fill="none" stroke="#d02020" stroke-width="2"/>'
                     % (x(i), y(values[i])))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def write_file(path, text):
    try:
        with open(path, "w") as stream:
            stream.write(text)
    except (IOError, OSError) as error:
        raise DemoError("cannot write %s: %s" % (path, error.strerror or error))


def run(argv):
    options = parse_arguments(argv)
    if options.samples is not None:
        check_kernel(options.threshold, options.fpeak)
        return long_run(options)
    if options.file is None:
        values, source = sample_signal(), "built-in sample"
    else:
        values, source = read_signal(options.file), options.file
    check_kernel(options.threshold, options.fpeak)
    apply_filter, filter_name = find_filter()
    try:
        flags = apply_filter(values, options)
    except (MemoryError, OverflowError):  # more samples than memory, or than a machine word, holds
        raise DemoError("a window of %d samples does not fit in memory" % options.size)
    peaks = [i for i, flag in enumerate(flags) if flag != 0.0]

    title = "%s: %d peaks in %d samples (size %d, threshold %r, fpeak %d)" % (
        source, len(peaks), len(values), options.size, options.threshold, options.fpeak)
    write_file(options.svg, svg_picture(values, peaks, options.threshold, title))

    print("filter: %s" % filter_name)
    print("signal: %s, %d samples; size %d, threshold %r, fpeak %d"
          % (source, len(values), options.size, options.threshold, options.fpeak))
    print("peaks (index value):")
    for i in peaks:
        print("%d %r" % (i, values[i]))
    print("%d peak%s" % (len(peaks), "" if len(peaks) == 1 else "s"))
    print("svg: %s" % options.svg)


def main(argv):
    try:
        run(argv)
    except DemoError as error:
        sys.stderr.write("%s: error: %s\n" % (PROG, error))
        return error.exit_status
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
