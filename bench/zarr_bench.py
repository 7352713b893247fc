"""A signal in a zarr store bigger than memory, through peak_filter into a store of flags, against
the same pipeline with an elementwise test in place of peak_filter.

Usage: python3 bench/zarr_bench.py --folder DIR [--samples N] [--chunk C] [--size S] [--threshold T]
                                   [--workers W] [--repeats R] [--seams K] [--results FILE]
                                   [--remove] [--make-only]

The signal (float64, support/long_signal.py's, as the demo's --samples runs and the cluster
benchmark make it) is written once to DIR/signal.zarr, in chunks of C samples with zarr's default
compressor, and kept there for later runs of the same N and C (--make-only stops there). Each
turn reads it with dask.array.from_zarr and writes a store of uint8 flags of the same chunks with
to_zarr:

- peak_filter: peak_filter(x, size=S, threshold=T).astype(uint8), the recipe of docs/xarray.md;
- elementwise: (x > T).astype(uint8), which costs the reading, the decompression, the compression
  and the writing, and next to nothing else.

Each runs on dask's threaded scheduler with W threads and on a distributed.LocalCluster of W
one-thread worker processes on 127.0.0.1, each turn in a process of its own, which shows dask's
progress bar. The contenders take turns, R rounds of the four; a figure is the best of its turns,
and the ratio of each round is shown too. The time is the compute alone (the cluster is up and
the graph built before the clock starts). The signal's files are dropped from the page cache
before each turn, which so reads the whole signal from the disk. The memory is the peak, sampled
every 0.1 s, of the resident memory summed over the turn's process and every process under it
(the cluster's scheduler, nannies and worker processes): as resident set sizes (a page shared by
several processes counted in each) and as proportional set sizes (each shared page split among
them). Beside them, the peak that the system notes for each process (VmHWM), added up: a bound
from above that no sampling can miss, since the processes' peaks need not come at one moment.
The page cache, which the reads and writes fill, is the system's and counted in none of them.
Once done, K seams between chunks (and both ends) of the peak_filter store are checked against
peak_filter on a numpy slice around them. The figures go to FILE as a markdown table, with the
processor; --remove deletes DIR's stores at the end.

Needs disk for the signal (8 bytes a sample, less what the compressor saves) and two stores of
flags (a byte a sample, before compression): 4 * 10**9 samples take 27 GB for the signal here.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from long_signal import synthetic_block  # noqa: E402

PIPELINES = ("elementwise", "peak_filter")
SCHEDULERS = ("threads", "cluster")


def processor():
    """The processor as lscpu names it, with its family, model, core count and what it runs under."""
    fields = {}
    for line in subprocess.check_output(["lscpu"], universal_newlines=True).splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    text = "%s (family %s model %s), %s cores" % (fields.get("Model name", "?"), fields.get("CPU family", "?"),
                                                  fields.get("Model", "?"), fields.get("CPU(s)", "?"))
    if "Hypervisor vendor" in fields:
        text += ", %s guest" % fields["Hypervisor vendor"]
    return text


def signal_chunk(block_info=None):
    first, last = block_info[None]["array-location"][0]
    return synthetic_block(np.arange(first, last), np)


def make_signal(path, samples, chunk, workers):
    """The signal written to the store at path, chunk by chunk, unless a store of that shape and
    those chunks is there already."""
    import dask
    import dask.array as da
    import zarr
    from dask.diagnostics import ProgressBar
    if os.path.exists(path):
        stored = zarr.open(path, mode="r")
        if stored.shape == (samples,) and stored.chunks == (chunk,) and stored.attrs.get("complete"):
            return
        shutil.rmtree(path)
    signal = da.map_blocks(signal_chunk, chunks=(da.core.normalize_chunks(chunk, (samples,))[0],),
                           dtype=np.float64, meta=np.empty(0))
    print("making the signal: %d samples in chunks of %d at %s" % (samples, chunk, path), flush=True)
    start = time.perf_counter()
    with ProgressBar(), dask.config.set(scheduler="threads", num_workers=workers):
        signal.to_zarr(path)
    zarr.open(path, mode="r+").attrs["complete"] = True
    print("made in %.0f s" % (time.perf_counter() - start), flush=True)


def flags(pipeline, signal, size, threshold):
    if pipeline == "peak_filter":
        from talvor.array.peaks import peak_filter
        return peak_filter(signal, size=size, threshold=threshold).astype(np.uint8)
    return (signal > threshold).astype(np.uint8)


def turn(arguments):
    """One turn, in a process of its own: its time goes to the file arguments.report names."""
    import dask
    import dask.array as da
    signal = da.from_zarr(os.path.join(arguments.folder, "signal.zarr"))
    target = os.path.join(arguments.folder, arguments.pipeline + ".zarr")
    if os.path.exists(target):
        shutil.rmtree(target)
    stored = flags(arguments.pipeline, signal, arguments.size, arguments.threshold).to_zarr(
        target, compute=False)
    if arguments.scheduler == "threads":
        from dask.diagnostics import ProgressBar
        with dask.config.set(scheduler="threads", num_workers=arguments.workers), ProgressBar():
            start = time.perf_counter()
            stored.compute()
            seconds = time.perf_counter() - start
    else:
        import logging
        import distributed
        with distributed.LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address=":0",
                                      silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
            client.wait_for_workers(arguments.workers)
            start = time.perf_counter()
            future = client.compute(stored)
            distributed.progress(future)
            future.result()
            seconds = time.perf_counter() - start
    with open(arguments.report, "w") as out:
        json.dump({"seconds": seconds}, out)


def tree_memory(process, high_water):
    """(resident, proportional) bytes of process and every process under it, now; high_water
    keeps the peak resident bytes that the system noted for each of them (VmHWM)."""
    import psutil
    resident = proportional = 0
    try:
        members = [process] + process.children(recursive=True)
    except psutil.NoSuchProcess:
        return 0, 0
    for member in members:
        try:
            info = member.memory_full_info()
            with open("/proc/%d/status" % member.pid) as status:
                peak = [int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:")]
        except (psutil.NoSuchProcess, psutil.AccessDenied, OSError):
            continue
        resident += info.rss
        proportional += getattr(info, "pss", info.rss)
        high_water[member.pid] = max(high_water.get(member.pid, 0), *peak)
    return resident, proportional


def evict(path):
    """The store's files dropped from the page cache, so that the turn reads them from the disk, as
    it must when the store is bigger than memory: the cache would otherwise hold what of it fits
    from the turn before."""
    for folder, _, names in os.walk(path):
        for name in names:
            handle = os.open(os.path.join(folder, name), os.O_RDONLY)
            try:
                os.posix_fadvise(handle, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(handle)


def timed_turn(arguments, pipeline, scheduler):
    """(seconds, peak resident bytes, peak proportional bytes, the sum of each process's own
    peak) of one turn in a new process, the signal read from the disk."""
    import psutil
    evict(os.path.join(arguments.folder, "signal.zarr"))
    handle, report = tempfile.mkstemp(prefix="zarr-bench-", suffix=".json")
    os.close(handle)
    command = [sys.executable, os.path.abspath(__file__), "--turn", pipeline, "--scheduler", scheduler,
               "--report", report, "--folder", arguments.folder, "--size", str(arguments.size),
               "--threshold", repr(arguments.threshold), "--workers", str(arguments.workers)]
    print("\n%s on %s:" % (pipeline, "%d threads" % arguments.workers if scheduler == "threads" else
                           "%d worker processes" % arguments.workers), flush=True)
    child = subprocess.Popen(command)
    process, peaks, high_water, done = psutil.Process(child.pid), [0, 0], {}, threading.Event()

    def sample():
        while not done.is_set():
            resident, proportional = tree_memory(process, high_water)
            peaks[0], peaks[1] = max(peaks[0], resident), max(peaks[1], proportional)
            done.wait(0.1)
    sampler = threading.Thread(target=sample)
    sampler.start()
    status = child.wait()
    done.set()
    sampler.join()
    try:
        if status != 0:
            raise SystemExit("the %s turn on %s failed with status %d" % (pipeline, scheduler, status))
        with open(report) as data:
            seconds = json.load(data)["seconds"]
    finally:
        os.remove(report)
    figures = (seconds, peaks[0], peaks[1], sum(high_water.values()))
    print("%s on %s: %.1f s, peak memory %.2f GB resident, %.2f GB proportional, each process's own peaks "
          "%.2f GB together" % ((pipeline, scheduler, seconds) + tuple(f / 1e9 for f in figures[1:])), flush=True)
    return figures


def check_seams(arguments, seams):
    """The flags at the seams between chunks (and at both ends) against the numpy road's on a
    slice around each: the windows of the slice's inner elements hold only the slice's samples,
    so there the two must agree bit for bit."""
    import zarr
    from talvor.array.peaks import peak_filter
    signal = zarr.open(os.path.join(arguments.folder, "signal.zarr"), mode="r")
    stored = zarr.open(os.path.join(arguments.folder, "peak_filter.zarr"), mode="r")
    samples, chunk = signal.shape[0], signal.chunks[0]
    boundaries = list(range(chunk, samples, chunk))
    picked = [boundaries[int(k)] for k in np.linspace(0, len(boundaries) - 1, min(seams, len(boundaries)))]
    reach, margin = arguments.size, 4 * arguments.size
    for seam in [0] + picked + [samples]:
        first, last = max(seam - margin, 0), min(seam + margin, samples)
        expected = peak_filter(signal[first:last], size=arguments.size,
                               threshold=arguments.threshold).astype(np.uint8)
        inner_first = first + (reach if first > 0 else 0)
        inner_last = last - (reach if last < samples else 0)
        got = stored[inner_first:inner_last]
        want = expected[inner_first - first:inner_last - first]
        if got.tobytes() != want.tobytes():
            raise SystemExit("the flags around sample %d differ from the numpy road's" % seam)
    return len(picked) + 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--folder", required=True, help="where the stores are made (local disk)")
    parser.add_argument("--samples", type=int, default=4 * 10 ** 9)
    parser.add_argument("--chunk", type=int, default=4 * 10 ** 6, help="samples per chunk")
    parser.add_argument("--size", type=int, default=5, help="peak_filter's window")
    parser.add_argument("--threshold", type=float, default=0.5)
    parser.add_argument("--workers", type=int, default=8, help="threads, and worker processes")
    parser.add_argument("--repeats", type=int, default=2, help="rounds of turns")
    parser.add_argument("--seams", type=int, default=200, help="seams checked against the numpy road")
    parser.add_argument("--results", help="a markdown file for the figures")
    parser.add_argument("--remove", action="store_true", help="delete the stores at the end")
    parser.add_argument("--make-only", action="store_true", help="make the signal's store and stop")
    parser.add_argument("--turn", choices=PIPELINES, help=argparse.SUPPRESS)
    parser.add_argument("--scheduler", choices=SCHEDULERS, help=argparse.SUPPRESS)
    parser.add_argument("--report", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.turn:
        arguments.pipeline = arguments.turn
        return turn(arguments)

    os.makedirs(arguments.folder, exist_ok=True)
    make_signal(os.path.join(arguments.folder, "signal.zarr"), arguments.samples, arguments.chunk,
                arguments.workers)
    if arguments.make_only:
        return
    best, rounds = {}, {scheduler: [] for scheduler in SCHEDULERS}
    for _ in range(arguments.repeats):
        for scheduler in SCHEDULERS:
            seconds = {}
            for pipeline in PIPELINES:
                figures = timed_turn(arguments, pipeline, scheduler)
                seconds[pipeline] = figures[0]
                kept = best.get((pipeline, scheduler))
                best[pipeline, scheduler] = figures if kept is None else (
                    (min(kept[0], figures[0]),) + tuple(max(k, f) for k, f in zip(kept[1:], figures[1:])))
            rounds[scheduler].append(seconds["elementwise"] / seconds["peak_filter"])
    checked = check_seams(arguments, arguments.seams)

    lines = ["%d float64 samples (%.0f GB) in chunks of %d, window %d, threshold %g; %d rounds, the best time "
             "and the highest memory of each; %s." % (arguments.samples, arguments.samples * 8 / 1e9,
                                                       arguments.chunk, arguments.size, arguments.threshold,
                                                       arguments.repeats, processor()),
             "",
             "| scheduler | pipeline | seconds | samples/s | peak_filter's throughput, x elementwise "
             "| peak resident (GB) | peak proportional (GB) | each process's peak, added up (GB) |",
             "|---|---|--:|--:|--:|--:|--:|--:|"]
    for scheduler in SCHEDULERS:
        name = "%d threads" % arguments.workers if scheduler == "threads" else "%d worker processes" % arguments.workers
        for pipeline in PIPELINES:
            seconds, resident, proportional, high_water = best[pipeline, scheduler]
            ratio = best["elementwise", scheduler][0] / seconds
            lines.append("| %s | %s | %.1f | %.3g | %s | %.2f | %.2f | %.2f |"
                         % (name, pipeline, seconds, arguments.samples / seconds,
                            "%.2f" % ratio if pipeline == "peak_filter" else "", resident / 1e9, proportional / 1e9,
                            high_water / 1e9))
    lines += ["", "peak_filter's throughput, x elementwise, in each round: %s." % "; ".join(
        "%s %s" % ("threads" if scheduler == "threads" else "worker processes",
                   ", ".join("%.2f" % ratio for ratio in rounds[scheduler])) for scheduler in SCHEDULERS),
        "", "The peak_filter store agrees with the numpy road at %d seams and both ends." % (checked - 2)]
    text = "\n".join(lines) + "\n"
    print("\n" + text)
    if arguments.results:
        with open(arguments.results, "w") as out:
            out.write(text)
    if arguments.remove:
        for name in ("signal.zarr",) + tuple(p + ".zarr" for p in PIPELINES):
            shutil.rmtree(os.path.join(arguments.folder, name), ignore_errors=True)


if __name__ == "__main__":
    main()
