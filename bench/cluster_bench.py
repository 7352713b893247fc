"""The peaks of a long signal through peak_filter's dask road on a cluster of worker processes,
against one core filtering the whole array with generic_filter.

Usage: python3 bench/cluster_bench.py [--samples N] [--chunks C] [--workers 1 2 4 8] [--size S]
                                      [--repeats R] [--no-baseline] [--scheduler ADDRESS]

The signal (float64, demo/peaks_demo.py's synthetic one, a function of the sample index alone) is
made on the workers, chunk by chunk, and persisted there before the clock starts; what is timed is
peak_filter on it and the count of its peaks, the only thing that comes back. For each number of
workers a LocalCluster of that many one-thread processes is started on 127.0.0.1 and stopped
again; --scheduler runs the same code on an existing cluster instead. The baseline is the same
signal as one numpy array in this process and one call of peak_filter on it (generic_filter, one
core) plus numpy's count. Every time is the best of --repeats; the counts must agree. For the best
run of each cluster the task stream says where the time went: the workers' compute time, the
transfers between them, and the rest (scheduling, waiting).

Needs memory for the signal twice (input and flags) for the baseline, and once, spread over the
workers, for the cluster runs: 16 GB and 8 GB for 10**9 samples.
"""
import argparse
import logging
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "demo"))
from peaks_demo import synthetic_block  # noqa: E402  (the demo's long signal)

from talvor.array.peaks import peak_filter  # noqa: E402


def processor():
    """The processor as lscpu names it, with its core count and what it runs under."""
    fields = {}
    for line in subprocess.check_output(["lscpu"], universal_newlines=True).splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    text = "%s, %s cores" % (fields.get("Model name", "?"), fields.get("CPU(s)", "?"))
    if "Hypervisor vendor" in fields:
        text += ", %s guest" % fields["Hypervisor vendor"]
    return text


def best(repeats, run):
    """(best time, result of that run, its extra) for run() -> (result, extra)."""
    timings = []
    for _ in range(repeats):
        start = time.perf_counter()
        result, extra = run()
        timings.append((time.perf_counter() - start, result, extra))
    return min(timings, key=lambda t: t[0])


def baseline(options):
    signal = np.empty(options.samples)
    step = 10 ** 7
    for first in range(0, options.samples, step):
        last = min(first + step, options.samples)
        signal[first:last] = synthetic_block(np.arange(first, last), np)

    def run():
        return int(np.count_nonzero(peak_filter(signal, size=options.size))), None
    return best(options.repeats, run)


def where_the_time_went(stream, workers, wall):
    """The task stream of one run, summed: compute and transfer time over all workers."""
    compute = transfer = 0.0
    for task in stream:
        for part in task["startstops"]:
            duration = part["stop"] - part["start"]
            if part["action"] == "compute":
                compute += duration
            elif part["action"] == "transfer":
                transfer += duration
    return ("%d tasks; of %d x %.2f s of worker time, compute %.2f s (%.0f%%), transfers %.3f s, the rest "
            "(scheduling, waiting) %.2f s" % (len(stream), workers, wall, compute, 100 * compute / (workers * wall),
                                            transfer, workers * wall - compute - transfer))


def on_cluster(options, client, workers):
    import dask.array as da
    import distributed
    chunk = -(-options.samples // options.chunks)
    signal = da.arange(options.samples, chunks=chunk, dtype=np.int64).map_blocks(synthetic_block, np,
                                                                                 dtype=np.float64)
    signal = client.persist(signal)
    distributed.wait(signal)
    held = sorted(len(keys) for keys in client.has_what().values())

    def run():
        count = (peak_filter(signal, size=options.size) != 0).sum()
        with distributed.get_task_stream(client) as stream:
            result = int(client.compute(count).result())
        return result, stream.data
    wall, count, stream = best(options.repeats, run)
    del signal
    return wall, count, "chunks per worker %s; %s" % (held, where_the_time_went(stream, workers, wall))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=float, default=1e9)
    parser.add_argument("--chunks", type=int, default=128, help="chunks of the signal (default 128)")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--size", type=int, default=5, help="window length (default 5)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-baseline", action="store_true")
    parser.add_argument("--scheduler", help="an existing cluster's scheduler address, instead of local ones")
    options = parser.parse_args()
    options.samples = int(options.samples)

    import dask
    import distributed
    import scipy
    print("processor: %s; %d cores for this run (%s)" % (processor(), len(os.sched_getaffinity(0)),
                                                         ",".join(map(str, sorted(os.sched_getaffinity(0))))))
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print("numpy %s, scipy %s, dask %s, distributed %s, Python %s" % (
        np.__version__, scipy.__version__, dask.__version__, distributed.__version__, sys.version.split()[0]))
    print("signal: %d float64 samples (%.1f GB) in %d chunks; size %d; the peaks' count comes back"
          % (options.samples, options.samples * 8 / 1e9, options.chunks, options.size))

    reference = None
    if not options.no_baseline:
        reference, count, _ = baseline(options)
        print("one core, whole array, generic_filter: %.2f s, %d peaks" % (reference, count))

    dask.config.set({"distributed.worker.memory.target": False, "distributed.worker.memory.spill": False,
                     "distributed.worker.memory.pause": False})
    runs = []
    if options.scheduler:
        with distributed.Client(options.scheduler) as client:
            workers = len(client.scheduler_info()["workers"])
            runs.append((workers,) + on_cluster(options, client, workers))
    else:
        for workers in options.workers:
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                          dashboard_address=None, memory_limit=0,
                                          silence_logs=logging.ERROR) as cluster, \
                    distributed.Client(cluster) as client:
                runs.append((workers,) + on_cluster(options, client, workers))
    for workers, wall, cluster_count, detail in runs:
        line = "%d worker process%s: %.2f s, %d peaks" % (workers, "" if workers == 1 else "es", wall, cluster_count)
        if reference is not None:
            line += "; speedup %.2f (%.2f x N)" % (reference / wall, reference / wall / workers)
            if cluster_count != count:
                line += "; COUNT DIFFERS FROM THE BASELINE'S"
        print(line)
        print("    " + detail)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
