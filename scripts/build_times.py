#!/usr/bin/env python3
"""What a build tree's last builds spent, from its .ninja_log: the wall time,
the compile time summed over the sources (all, src/, tests/), and the
heaviest sources.

    scripts/build_times.py build/asan          # the ten heaviest sources
    scripts/build_times.py build/asan -n 5 --under tests/

Each output's latest entry counts, so a tree built in several runs shows
each source once. A source that ccache served shows its (short) hit time:
read a cold build's log, or one with CCACHE_DISABLE=1.
"""

import argparse
import os
import sys


def read(log):
    """({output: (start ms, end ms)}, the latest entry of each output; the
    wall time of the last build run). Ninja appends a step when it ends, so
    within one run the end times only grow: where one falls, a run began."""
    last = {}
    run = []
    previous_end = -1
    with open(log, encoding='utf-8') as f:
        for line in f:
            if line.startswith('#'):
                continue
            cols = line.rstrip('\n').split('\t')
            if len(cols) < 4:
                continue
            start, end = int(cols[0]), int(cols[1])
            if end < previous_end:
                run = []
            previous_end = end
            run.append((start, end))
            last[cols[3]] = (start, end)
    wall = (max(e for _, e in run) - min(s for s, _ in run)) / 1000 if run else 0
    return last, wall


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('tree')
    parser.add_argument('-n', type=int, default=10)
    parser.add_argument('--under', default='', help='only objects whose path starts so (e.g. tests/)')
    args = parser.parse_args()
    log = os.path.join(args.tree, '.ninja_log')
    if not os.path.isfile(log):
        print(f'build_times: {log} is missing: build that tree first', file=sys.stderr)
        return 2
    steps, wall = read(log)
    if not steps:
        print(f'build_times: {log} lists no step', file=sys.stderr)
        return 2
    objects = sorted(((e - s) / 1000, out) for out, (s, e) in steps.items() if out.endswith('.o'))
    objects.reverse()

    def total(prefix):
        return sum(d for d, out in objects if out.startswith(prefix))

    print(f'{len(steps)} steps, {len(objects)} objects; wall {wall:.0f} s (of the last build run)')
    print(f'compile time summed: {total(""):.0f} s (src/ {total("src/"):.0f} s, tests/ {total("tests/"):.0f} s)')
    shown = [(d, out) for d, out in objects if out.startswith(args.under)][:args.n]
    print(f'heaviest {len(shown)}' + (f' under {args.under}' if args.under else '') + ':')
    for d, out in shown:
        print(f'  {d:7.1f} s  {out}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
