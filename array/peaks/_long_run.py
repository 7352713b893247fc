"""The command's --samples run: a long synthetic signal, made chunk by chunk where it is filtered,
as a dask array filtered by peak_filter on dask's threads, on a local cluster of worker processes
or on a running cluster; the peaks are counted and the time taken printed. Written in what Python
2.7 and 3 both read; it needs numpy and dask (and dask.distributed for a cluster).
"""
from __future__ import print_function

import logging
import platform
import sys
import time

from talvor.array.peaks import peak_filter
from talvor.array.peaks._signals import synthetic_block
from talvor.array.peaks._terminal import CommandError, stderr_is_terminal


def count_peaks(samples, chunk, keywords, processes, scheduler, report):
    """Prints the count of peaks in `samples` synthetic samples and the time taken; report(line)
    takes the lines that say what ran where."""
    try:
        import numpy
        import dask
        import dask.array
        from dask.diagnostics import ProgressBar
    except ImportError as error:
        raise CommandError("--samples needs dask and numpy (Debian: python3-dask), which this interpreter cannot "
                           "import: %s" % error)
    signal = dask.array.arange(samples, chunks=chunk, dtype=numpy.int64).map_blocks(
        synthetic_block, numpy, dtype=numpy.float64)
    count = dask.array.count_nonzero(peak_filter(signal, **keywords))
    report("filter: talvor.array.peaks.peak_filter on a dask array (%s %d.%d, numpy %s, dask %s)"
           % (platform.python_implementation(), sys.version_info[0], sys.version_info[1], numpy.__version__,
              dask.__version__))
    report("signal: synthetic, %d samples in %d chunks" % (samples, signal.numblocks[0]))
    bar = stderr_is_terminal()
    if processes is None and scheduler is None:
        report("on: dask's threads")
        start = time.time()
        if bar:
            with ProgressBar(out=sys.stderr):
                peaks = int(count.compute(scheduler="threads"))
        else:
            peaks = int(count.compute(scheduler="threads"))
    else:
        start, peaks = on_cluster(count, processes, scheduler, report, bar)
    elapsed = time.time() - start
    print("%d peak%s in %d samples, %.2f s" % (peaks, "" if peaks == 1 else "s", samples, elapsed))


def on_cluster(count, processes, scheduler, report, bar):
    try:
        import distributed
    except ImportError as error:
        raise CommandError("--workers and --scheduler with --samples need dask.distributed "
                           "(Debian: python3-distributed): %s" % error)
    cluster = None
    if processes is not None:
        # Its web server on any free port: left unnamed it takes 8787, or warns on stderr when
        # another cluster has that.
        cluster = distributed.LocalCluster(n_workers=processes, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=":0", silence_logs=logging.ERROR)
    try:
        with distributed.Client(cluster or scheduler, timeout=30) as client:
            report("on: %d worker processes, scheduler %s" % (len(client.scheduler_info()["workers"]),
                                                               client.scheduler.address))
            start = time.time()
            future = client.compute(count)
            if bar:
                # distributed's bar writes to standard output; the command's result goes there.
                stdout, sys.stdout = sys.stdout, sys.stderr
                try:
                    distributed.progress(future)
                finally:
                    sys.stdout = stdout
                sys.stderr.write("\n")  # this bar ends without one
            return start, int(future.result())
    except (IOError, OSError) as error:
        raise CommandError("cannot reach the scheduler at %s: %s" % (scheduler, error))
    finally:
        if cluster is not None:
            cluster.close()
