"""The peaks of a long signal through peak_filter's dask road on a cluster of worker processes,
against one core's peak_filter (native road) on the whole array.

Usage: python3 bench/cluster_bench.py [--samples N] [--chunks C] [--workers 1 2 4 8] [--size S]
                                      [--repeats R] [--no-baseline] [--no-plain] [--scheduler ADDRESS]

The signal (float64, support/long_signal.py's, which the demo's --samples runs use too, a function
of the sample index alone) is made once, in a file of shared memory (/dev/shm) that every process
of the run maps: the baseline and the cluster's workers read the same pages, and the machine holds
the signal once. Each worker maps an equal run of neighbouring chunks, as workers that each load
their own part of a signal would hold it, and touches their pages before the clock starts; what is
timed is peak_filter on the chunks and the count of their peaks, the only thing that comes back.
Every count is numpy's count_nonzero, on the whole array in the baseline and on each chunk in the
cluster, where dask fuses it into the task that filters the chunk; the chunks' counts are summed.
For each number of workers a LocalCluster of that many one-thread processes is started on
127.0.0.1 and stopped again; --scheduler runs the same code on an existing cluster instead, whose
workers make their chunks themselves. The baseline is the whole signal as one numpy array in this
process and one call of peak_filter on it (the native road, one core) plus the count. The baseline
and the cluster take turns, --repeats times each, so that each cluster is compared with a one core
timed beside it; every time is the best of its turns, and the counts must agree. For the best run
of each cluster the task stream says where the workers' time went: filtering (with the count), the
other tasks (the chunks' edges and the sums), idle before the first task starts (the client and
the scheduler at work), idle after the last task ends, and idle between tasks; the transfers
between workers overlap their compute. Beside each cluster, unless --no-plain: that many plain
processes started together, each filtering and counting its share of the signal as one numpy array,
with no dask at all, --repeats times, all starting each round together; the slowest of them sets a
round's time, and the best round is shown. It shows what the machine does with
that many filtering processes at once.

The scheduler is set to hand each worker all its ready tasks at once (worker-saturation inf).
Here that changes nothing measurable: the setting holds back only root-ish tasks, and every task
of this graph depends on the persisted chunks, directly or through their edges.

Needs memory for the signal once in /dev/shm, its flags once more for the baseline's turns, and a
quarter more, spread over the workers, for the cluster's: 8, 8 and 3 GB for 10**9 samples.
"""
import argparse
import logging
import os
import signal as signals
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from long_signal import synthetic_block  # noqa: E402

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


def whole_signal(first, last, signal=None):
    """Samples first to last of the signal, made in steps so that they cost only their own memory."""
    signal = np.empty(last - first) if signal is None else signal
    step = 10 ** 7
    for start in range(first, last, step):
        stop = min(start + step, last)
        signal[start - first:stop - first] = synthetic_block(np.arange(start, stop), np)
    return signal


def shared_signal(path, samples):
    """The whole signal written into the file at path, in shared memory."""
    signal = np.memmap(path, np.float64, "w+", shape=(samples,))
    whole_signal(0, samples, signal)
    signal.flush()


def mapped(path, first, last):
    """Samples first to last of the shared signal, read-only, their pages touched (mapped into this
    process) before any clock starts."""
    chunk = np.asarray(np.memmap(path, np.float64, "r", offset=8 * first, shape=(last - first,)))
    chunk[::512].sum()  # a sample in every page of 4 KiB
    return chunk


def peaks(flags):
    """The count of the peaks that peak_filter flagged, everywhere the same."""
    return np.count_nonzero(flags)


def chunk_peaks(flags):
    return np.array([peaks(flags)])


def one_core(signal, size):
    """The baseline's turn: (the seconds of the filter and the count, the count, the seconds of the
    filter alone)."""
    start = time.perf_counter()
    flags = peak_filter(signal, size=size)
    filtered = time.perf_counter() - start
    count = int(peaks(flags))
    return time.perf_counter() - start, count, filtered


def share(arguments):
    """One plain process: maps its share, then, each time the others are ready too, times the
    filter and the count."""
    path, first, last, size, repeats, barrier = arguments
    signal = mapped(path, first, last)
    timings = []
    for _ in range(repeats):
        barrier.wait()
        start = time.perf_counter()
        count = int(peaks(peak_filter(signal, size=size)))
        timings.append(time.perf_counter() - start)
    return timings, count


def plain_processes(options, path, processes):
    """The slowest of `processes` processes filtering their shares at once, in the best of
    --repeats rounds, and the peaks counted (the shares' ends are filtered as array ends, so the
    count may differ by a few)."""
    import multiprocessing
    context = multiprocessing.get_context("spawn")
    bounds = [options.samples * k // processes for k in range(processes + 1)]
    with context.Manager() as manager:
        barrier = manager.Barrier(processes)
        with context.Pool(processes) as pool:
            results = pool.map(share, [(path, bounds[k], bounds[k + 1], options.size, options.repeats, barrier)
                                       for k in range(processes)])
    return min(max(rounds) for rounds in zip(*(t for t, _ in results))), sum(c for _, c in results)


# The tasks that cut the chunks' edges and add up the counts; the rest filter a chunk each, with
# its count fused into the same task.
OTHER_TASKS = ("peak_filter-before-", "peak_filter-after-", "peak_filter-edge-", "sum-partial-", "sum-aggregate-")


def where_the_time_went(stream, workers, started, wall):
    """The task stream of one run: the workers' compute time by kind of task, their idle time
    before their first task, after their last and between tasks, and the transfers."""
    filtering = other = transfer = 0.0
    busy, first, last = {}, {}, {}
    for task in stream:
        key = task["key"] if isinstance(task["key"], str) else task["key"][0]
        worker = task["worker"]
        for part in task["startstops"]:
            duration = part["stop"] - part["start"]
            if part["action"] == "compute":
                if key.startswith(OTHER_TASKS):
                    other += duration
                else:
                    filtering += duration
                busy[worker] = busy.get(worker, 0.0) + duration
                first[worker] = min(first.get(worker, part["start"]), part["start"])
                last[worker] = max(last.get(worker, part["stop"]), part["stop"])
            elif part["action"] == "transfer":
                transfer += duration
    before = sum(first.values()) - started * len(first)
    after = (started + wall) * len(last) - sum(last.values())
    idle = workers * wall - filtering - other
    return ("%d tasks; of %d x %.2f s of worker time: filtering %.2f s (%.0f%%), other tasks %.2f s, idle %.2f s "
            "(%.2f s before the workers' first tasks, %.2f s after their last, %.2f s between tasks); one worker's "
            "compute %.2f to %.2f s; transfers %.2f s"
            % (len(stream), workers, wall, filtering, 100 * filtering / (workers * wall), other, idle, before, after,
               idle - before - after, min(busy.values()), max(busy.values()), transfer))


def on_cluster(options, client, workers, path, signal):
    """The cluster's runs and, if signal is given, the one core's on it, taking turns: (the
    cluster's best run: seconds, count, where its time went; the one core's best turn: seconds,
    count, the filter's seconds, or None)."""
    import dask.array as da
    import distributed
    import dask
    chunk = -(-options.samples // options.chunks)
    bounds = list(range(0, options.samples, chunk)) + [options.samples]
    pieces = list(zip(bounds, bounds[1:]))
    # Each worker holds an equal run of neighbouring chunks.
    addresses = sorted(client.scheduler_info()["workers"])
    name = "signal-%d-%d" % (options.samples, chunk)
    made = {(name, k): (mapped, path, first, last) if path else (whole_signal, first, last)
            for k, (first, last) in enumerate(pieces)}
    with dask.annotate(workers=lambda key: [addresses[key[1] * len(addresses) // len(pieces)]]):
        chunks = da.Array(made, name, chunks=(tuple(last - first for first, last in pieces),), dtype=np.float64)
    chunks = client.persist(chunks, optimize_graph=False)
    distributed.wait(chunks)
    held = [len(client.has_what()[address]) for address in addresses]

    def run():
        with distributed.get_task_stream(client) as stream:  # which asks the scheduler first
            started, start = time.time(), time.perf_counter()
            flags = peak_filter(chunks, size=options.size)
            count = flags.map_blocks(chunk_peaks, chunks=((1,) * flags.numblocks[0],), dtype=np.intp).sum()
            future = client.compute(count)
            result = int(future.result())
            seconds = time.perf_counter() - start
        # The next run has the same keys: it must not find this run's result still held.
        key = future.key
        del future
        while client.run_on_scheduler(lambda dask_scheduler: key in dask_scheduler.tasks):
            time.sleep(0.01)
        return seconds, result, (started, stream.data)
    runs, turns = [], []
    for turn in range(options.repeats):
        # The one core first in every other round, so that neither always follows the other.
        if signal is not None and turn % 2 == 0:
            turns.append(one_core(signal, options.size))
        runs.append(run())
        if signal is not None and turn % 2 == 1:
            turns.append(one_core(signal, options.size))
    wall, count, (started, stream) = min(runs, key=lambda run: run[0])
    del chunks
    detail = "runs %s s; chunks per worker %s; %s" % (", ".join("%.2f" % run[0] for run in runs), held,
                                                     where_the_time_went(stream, workers, started, wall))
    if turns:
        detail = "one core's turns %s s; cluster's %s" % (", ".join("%.2f" % turn[0] for turn in turns), detail)
    return (wall, count, detail), min(turns) if turns else None


def close_workers(cluster, client):
    """The workers closed before the scheduler: a worker whose scheduler has gone logs a traceback
    at its next heartbeat."""
    cluster.scale(0)
    while cluster.workers or client.scheduler_info()["workers"]:
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=float, default=1e9)
    parser.add_argument("--chunks", type=int, default=64, help="chunks of the signal (default 64)")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--size", type=int, default=5, help="window length (default 5)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-baseline", action="store_true")
    parser.add_argument("--no-plain", action="store_true", help="leave out the plain processes without dask")
    parser.add_argument("--scheduler", help="an existing cluster's scheduler address, instead of local ones")
    options = parser.parse_args()
    options.samples = int(options.samples)

    import dask
    import distributed
    print("processor: %s; %d cores for this run (%s)" % (processor(), len(os.sched_getaffinity(0)),
                                                         ",".join(map(str, sorted(os.sched_getaffinity(0))))))
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print("numpy %s, dask %s, distributed %s, Python %s" % (
        np.__version__, dask.__version__, distributed.__version__, sys.version.split()[0]))
    print("signal: %d float64 samples (%.1f GB) in %d chunks; size %d; the peaks' count comes back"
          % (options.samples, options.samples * 8 / 1e9, options.chunks, options.size))
    dask.config.set({"distributed.worker.memory.target": False, "distributed.worker.memory.spill": False,
                     "distributed.worker.memory.pause": False,
                     "distributed.scheduler.worker-saturation": float("inf")})
    # A run stopped by SIGTERM (a timeout, a kill) still takes its signal out of shared memory.
    signals.signal(signals.SIGTERM, lambda number, frame: sys.exit(128 + number))
    path = None
    if not (options.scheduler and options.no_baseline):
        handle, path = tempfile.mkstemp(prefix="cluster_bench-", suffix=".f64", dir="/dev/shm")
        os.close(handle)
    try:
        if path:
            shared_signal(path, options.samples)
        signal = None if options.no_baseline else mapped(path, 0, options.samples)
        if options.scheduler:
            # The workers of another machine have the package but not support/, nor this machine's
            # shared memory: they make their chunks themselves, with the signal's code sent by value.
            import cloudpickle
            import long_signal
            cloudpickle.register_pickle_by_value(long_signal)
            with distributed.Client(options.scheduler) as client:
                workers = len(client.scheduler_info()["workers"])
                report("%d workers at %s" % (workers, options.scheduler), workers,
                       *on_cluster(options, client, workers, None, signal))
            return
        for workers in options.workers:
            if not options.no_plain:
                wall, _ = plain_processes(options, path, workers)
                print("%d plain process%s without dask: %.2f s" % (workers, "" if workers == 1 else "es", wall),
                      flush=True)
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          host="127.0.0.1", dashboard_address=None, memory_limit=0,
                                          silence_logs=logging.ERROR) as cluster, \
                    distributed.Client(cluster) as client:
                outcome = on_cluster(options, client, workers, path, signal)
                close_workers(cluster, client)
            report("%d worker process%s" % (workers, "" if workers == 1 else "es"), workers, *outcome)
    finally:
        if path:
            os.unlink(path)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


def report(label, workers, cluster, baseline):
    """A cluster's best run, and beside it the best of the one core's turns and the speedup."""
    wall, count, detail = cluster
    line = "%s: %.2f s" % (label, wall)
    if baseline is not None:
        reference, reference_count, filtered = baseline
        line += "; one core %.2f s (filter %.2f s, count %.2f s); speedup %.2f (%.2f x N)" % (
            reference, filtered, reference - filtered, reference / wall, reference / wall / workers)
        if count != reference_count:
            line += "; COUNT DIFFERS FROM THE ONE CORE'S"
    print(line + ", %d peaks\n    %s" % (count, detail), flush=True)


if __name__ == "__main__":
    main()
