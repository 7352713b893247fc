"""Times peak_filter on its road without numpy (array.array('d') in and out, the Python 2.7
hosts') against the copy a user would otherwise make to fill an existing array.array from
another, y[:] = x, in one process, the two taking turns.

Each round times both contenders once, in an order that alternates from round to round; the
figures are each contender's best and median of --rounds rounds, and the ratio peak_filter / copy
of the medians and of the bests. The data is standard normal noise (random.gauss, seeded).

Usage: python bench/doubles_bench.py [--samples 10000000] [--size 5] [--rounds 15] [--workers 1]
Run with the package tree on PYTHONPATH (build/plain/python or build/pypy/python), pinned to one
core for one worker: taskset -c 3 python bench/doubles_bench.py
"""
import argparse
import array
import random
import time

from machine import processor
from talvor.array.peaks import peak_filter


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=10 ** 7)
    parser.add_argument("--size", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--workers", type=int, default=1)
    args = parser.parse_args()

    generator = random.Random(1)
    x = array.array("d", (generator.gauss(0.0, 1.0) for _ in range(args.samples)))
    y = array.array("d", [7.0]) * args.samples

    def copy():
        y[:] = x

    def peaks():
        peak_filter(x, size=args.size, output=y, workers=args.workers)

    contenders = [("copy y[:] = x", copy), ("peak_filter", peaks)]
    for _, run in contenders:  # once each before timing: pages touched, the JIT warmed
        run()
    times = dict((name, []) for name, _ in contenders)
    for turn in range(args.rounds):
        for name, run in contenders[turn % 2:] + contenders[:turn % 2]:
            start = time.time()
            run()
            times[name].append(time.time() - start)
    print("%s; %d samples, size %d, %d worker(s), %d rounds" % (processor(), args.samples, args.size,
                                                                args.workers, args.rounds))
    for name, _ in contenders:
        taken = sorted(times[name])
        print("  %-16s best %7.2f ms  median %7.2f ms" % (name, taken[0] * 1e3, taken[len(taken) // 2] * 1e3))
    copied, filtered = sorted(times["copy y[:] = x"]), sorted(times["peak_filter"])
    middle = len(copied) // 2
    print("  peak_filter / copy: %.2f at the median, %.2f at best" % (filtered[middle] / copied[middle],
                                                                      filtered[0] / copied[0]))


if __name__ == "__main__":
    main()
