"""The peaks of a long signal through peak_filter's dask road on a cluster of worker processes,
against one core's peak_filter (native road) on the whole array.

Usage: python3 bench/cluster_bench.py [--samples N] [--chunks C] [--workers 1 2 4 8] [--size S]
                                      [--repeats R] [--no-baseline] [--no-plain] [--scheduler ADDRESS]

The signal (float64, support/long_signal.py's, which the demo's --samples runs use too, a function
of the sample index alone) is
made on the workers, chunk by chunk, and persisted there before the clock starts; what is timed is
peak_filter on it and the count of its peaks, the only thing that comes back. Every count is
numpy's count_nonzero, on the whole array in the baseline and on each chunk in the cluster, where
dask fuses it into the task that filters the chunk; the chunks' counts are summed. For each number
of workers a LocalCluster of that many one-thread processes is started on 127.0.0.1 and stopped
again; --scheduler runs the same code on an existing cluster instead. The baseline is the same
signal as one numpy array in this process and one call of peak_filter on it (the native road, one
core) plus the count. Every time is the best of --repeats; the counts must agree. For the best run
of each cluster the task stream says where the workers' time went: filtering (with the count), the
other tasks (the chunks' edges and the sums), idle before the first task starts (the client and
the scheduler at work), idle after the last task ends, and idle between tasks; the transfers
between workers overlap their compute. Beside each cluster, unless --no-plain: that many plain
processes started together, each filtering and counting its share of the signal as one numpy array,
with no dask at all, --repeats times, all starting each round together; the slowest of them sets a
round's time, and the best round is shown. It shows what the machine does with
that many filtering processes at once.

The scheduler hands each worker all its tasks at once (worker-saturation inf) rather than about
one at a time: a worker that waits for a neighbour's edge then runs another task meanwhile.

Needs memory for the signal twice (input and flags) for the baseline, and about once and a
quarter, spread over the workers, for the cluster runs: 16 GB and 10 GB for 10**9 samples.
"""
import argparse
import logging
import os
import subprocess
import sys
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


def best(repeats, run):
    """The fastest of repeats runs, (seconds, result, extra) as run() returns them, and every
    run's seconds."""
    runs = [run() for _ in range(repeats)]
    return min(runs, key=lambda timing: timing[0]), [timing[0] for timing in runs]


def whole_signal(first, last):
    signal = np.empty(last - first)
    step = 10 ** 7
    for start in range(first, last, step):
        stop = min(start + step, last)
        signal[start - first:stop - first] = synthetic_block(np.arange(start, stop), np)
    return signal


def peaks(flags):
    """The count of the peaks that peak_filter flagged, everywhere the same."""
    return np.count_nonzero(flags)


def chunk_peaks(flags):
    return np.array([peaks(flags)])


def baseline(options):
    """(filter and count, the filter alone, the count) of the best run."""
    signal = whole_signal(0, options.samples)

    def run():
        start = time.perf_counter()
        flags = peak_filter(signal, size=options.size)
        filtered = time.perf_counter() - start
        count = int(peaks(flags))
        return time.perf_counter() - start, count, filtered
    (wall, count, filtered), _ = best(options.repeats, run)
    return wall, count, filtered


def share(arguments):
    """One plain process: makes its share, then, each time the others are ready too, times the
    filter and the count."""
    first, last, size, repeats, barrier = arguments
    signal = whole_signal(first, last)
    timings = []
    for _ in range(repeats):
        barrier.wait()
        start = time.perf_counter()
        count = int(peaks(peak_filter(signal, size=size)))
        timings.append(time.perf_counter() - start)
    return timings, count


def plain_processes(options, processes):
    """The slowest of `processes` processes filtering their shares at once, in the best of
    --repeats rounds, and the peaks counted (the shares' ends are filtered as array ends, so the
    count may differ by a few)."""
    import multiprocessing
    context = multiprocessing.get_context("spawn")
    bounds = [options.samples * k // processes for k in range(processes + 1)]
    with context.Manager() as manager:
        barrier = manager.Barrier(processes)
        with context.Pool(processes) as pool:
            results = pool.map(share, [(bounds[k], bounds[k + 1], options.size, options.repeats, barrier)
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


def on_cluster(options, client, workers):
    import dask.array as da
    import distributed
    import dask
    chunk = -(-options.samples // options.chunks)
    bounds = list(range(0, options.samples, chunk)) + [options.samples]
    pieces = list(zip(bounds, bounds[1:]))
    # Each worker makes an equal run of neighbouring chunks, as workers that each load their own
    # part of a signal would hold it, each chunk in steps, so that it costs only its own memory.
    addresses = sorted(client.scheduler_info()["workers"])
    name = "signal-%d-%d" % (options.samples, chunk)
    with dask.annotate(workers=lambda key: [addresses[key[1] * len(addresses) // len(pieces)]]):
        signal = da.Array({(name, k): (whole_signal, first, last) for k, (first, last) in enumerate(pieces)}, name,
                          chunks=(tuple(last - first for first, last in pieces),), dtype=np.float64)
    signal = client.persist(signal, optimize_graph=False)
    distributed.wait(signal)
    held = [len(client.has_what()[address]) for address in addresses]

    def run():
        with distributed.get_task_stream(client) as stream:  # which asks the scheduler first
            started, start = time.time(), time.perf_counter()
            flags = peak_filter(signal, size=options.size)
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
    (wall, count, (started, stream)), runs = best(options.repeats, run)
    del signal
    return wall, count, "runs %s s; chunks per worker %s; %s" % (
        ", ".join("%.2f" % seconds for seconds in runs), held, where_the_time_went(stream, workers, started, wall))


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

    reference = count = None
    if not options.no_baseline:
        reference, count, filtered = baseline(options)
        print("one core, whole array, peak_filter (native road): %.2f s (filter %.2f s, count %.2f s), %d peaks"
              % (reference, filtered, reference - filtered, count), flush=True)

    def report(label, wall, workers, detail=""):
        line = "%s: %.2f s" % (label, wall)
        if reference is not None:
            line += "; speedup %.2f (%.2f x N)" % (reference / wall, reference / wall / workers)
        print(line + detail, flush=True)

    dask.config.set({"distributed.worker.memory.target": False, "distributed.worker.memory.spill": False,
                     "distributed.worker.memory.pause": False,
                     "distributed.scheduler.worker-saturation": float("inf")})
    if options.scheduler:
        # The workers of another machine have the package but not support/: the signal goes by value.
        import cloudpickle
        import long_signal
        cloudpickle.register_pickle_by_value(long_signal)
        with distributed.Client(options.scheduler) as client:
            workers = len(client.scheduler_info()["workers"])
            wall, cluster_count, detail = on_cluster(options, client, workers)
            report("%d workers at %s" % (workers, options.scheduler), wall, workers,
                   ", %d peaks\n    %s" % (cluster_count, detail))
        return
    for workers in options.workers:
        if not options.no_plain:
            wall, _ = plain_processes(options, workers)
            report("%d plain process%s without dask" % (workers, "" if workers == 1 else "es"), wall, workers)
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None, memory_limit=0, silence_logs=logging.ERROR) as cluster, \
                distributed.Client(cluster) as client:
            wall, cluster_count, detail = on_cluster(options, client, workers)
            close_workers(cluster, client)
        agrees = "" if count is None or cluster_count == count else "; COUNT DIFFERS FROM THE BASELINE'S"
        report("%d worker process%s" % (workers, "" if workers == 1 else "es"), wall, workers,
               ", %d peaks%s\n    %s" % (cluster_count, agrees, detail))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
