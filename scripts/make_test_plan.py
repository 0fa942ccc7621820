#!/usr/bin/env python3
"""make test's plan: how many jobs each of its steps runs, and how the
memory free at the start is shared among the steps that run at once, from
the figures and groups of scripts/make_test.figures.

    scripts/make_test_plan.py plan --cores N [--jobs N] [--test-jobs N]
            [--mem-gb GB | --free-mib MiB] [--out build/make_test_plan]
        prints the plan; writes <out>.json (the figures the configures and
        the suites' specs take) and <out>.mk (the steps' job counts and
        the graph's order, which the Makefile includes)
    scripts/make_test_plan.py spec --plan build/make_test_plan.json
            --tree asan --out <spec.json> [--free-mib MiB]
        a suite's CTest resource spec of memory slots, written when it
        starts
    scripts/make_test_plan.py pools --tree asan [--free-mib MiB]
        the jobs and the compiles at once of a tree configured by hand:
        every core, as many compiles as the memory free now holds
    scripts/make_test_plan.py limits
        per count of cores, the memory free from which every step runs on
        the cores' count, and below which one job of a step may not fit

The memory free is MemAvailable less the figures' margin; --mem-gb and
--free-mib stand in for it (another machine's plan). A failure to read a
count or a size names the variable it came from and exits with 2.
"""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIGURES = os.path.join(HERE, 'make_test.figures')


class Refused(Exception):
    pass


def read_figures(path=FIGURES):
    """The figures file: {name: [values]}, `group` kept as a list of lists;
    an indented line goes on with the entry above it."""
    figures, groups, last = {}, [], None
    with open(path, encoding='utf-8') as f:
        for raw in f:
            line = raw.split('#', 1)[0].rstrip()
            if not line.strip():
                continue
            words = line.split()
            if line[0].isspace():
                if last is None:
                    raise Refused(f'{path}: an indented line before any entry')
                last.extend(words)
                continue
            name, values = words[0], words[1:]
            if name == 'group':
                groups.append(values)
                last = values
            else:
                figures[name] = values
                last = values
    figures['group'] = groups
    return figures


class Figures:
    def __init__(self, raw):
        self.margin = int(raw['margin_mib'][0])
        self.trees = raw['trees']
        self.groups = [[tuple(step.split(':')) for step in g] for g in raw['group']]
        self.compile = {t: [int(v) for v in raw.get(f'compile_mib.{t}', [])] for t in self.trees}
        self.share = {k.split('.', 1)[1]: int(v[0]) for k, v in raw.items() if k.startswith('share.')}
        self.tests = {}
        for t in self.trees:
            entries = [e.rsplit('=', 1) for e in raw.get(f'test_mib.{t}', [])]
            self.tests[t] = [(name, int(mib)) for name, mib in entries]


def peak(share, jobs, mibs):
    """The `jobs` heaviest of the figures at once, at that share (in %),
    never less than the heaviest alone."""
    each = sorted(mibs, reverse=True)
    total = sum(each[:jobs]) * share // 100
    return max(total, each[0])


def build_mib(fig, tree, n):
    """What a build takes with n compiles at once."""
    other, *mibs = fig.compile[tree]
    return peak(fig.share['build'], n, mibs + [other] * n)


def build_pools(fig, tree, jobs, budget):
    """The most compiles at once, up to `jobs`, whose memory fits the
    budget (one at least; None: no bound), and that memory."""
    n = jobs
    mib = build_mib(fig, tree, n)
    while budget is not None and mib > budget and n > 1:
        n -= 1
        mib = build_mib(fig, tree, n)
    return n, mib


def suite_mib(fig, tree, jobs):
    """What a suite takes with its `jobs` heaviest tests at once, and its
    heaviest test; none for a suite whose tests ask for no memory."""
    named = [mib for name, mib in fig.tests[tree] if name not in ('run', 'case')]
    unnamed = max([mib for name, mib in fig.tests[tree] if name in ('run', 'case')] + [0])
    if not named and not unnamed:
        return None, None
    each = named + [unnamed] * jobs
    return peak(fig.share[tree], jobs, each), max(each)


def gb(mib):
    return f'{mib // 1024}.{mib % 1024 * 10 // 1024} GB'


def step_jobs(jobs, test_jobs):
    """Each step's jobs from JOBS and TEST_JOBS: the release and
    thread-sanitizer builds share JOBS three to one and the sanitizer build
    takes them all; the release and thread-sanitizer suites run on a
    quarter of TEST_JOBS (two at least, or TEST_JOBS where it is less), the
    sanitizer suite on one and a half times (a third of its time is
    end-to-end runs that mostly wait on slots and peers)."""
    quarter = max(jobs // 4, 1)
    test_quarter = test_jobs // 4 if test_jobs // 4 > 2 else min(test_jobs, 2)
    return {
        ('build', 'release'): max(jobs - quarter, 1),
        ('build', 'tsan'): quarter,
        ('build', 'asan'): jobs,
        ('ctest', 'release'): test_quarter,
        ('ctest', 'tsan'): test_quarter,
        ('ctest', 'asan'): max(test_jobs * 3 // 2, 1),
    }


def count(text, variable):
    if not re.fullmatch(r'[1-9][0-9]*', text or ''):
        raise Refused(f'make test: {variable}={text} is not a count of jobs (a whole number from 1)')
    return int(text)


def mem_gb_mib(text):
    """MEM_AVAILABLE_GB in MiB, rounded up so that the figure shown is the
    one given (23.6 GB shows as 23.6, not 23.5)."""
    m = re.fullmatch(r'([0-9]+)(?:\.([0-9]))?[0-9]*', text)
    if not m:
        raise Refused(f'make test: MEM_AVAILABLE_GB={text} is not a size in GB (e.g. 11.8)')
    return (int(m.group(1)) * 10240 + int(m.group(2) or 0) * 1024 + 9) // 10


def free_mib():
    """MemAvailable in MiB; None where the kernel does not say (before
    Linux 3.14)."""
    try:
        with open('/proc/meminfo', encoding='utf-8') as f:
            for line in f:
                if line.startswith('MemAvailable:'):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return None


def jobs_word(n):
    return f'{n} job' if n == 1 else f'{n} jobs'


def make_plan(fig, cores, free, jobs=None, test_jobs=None):
    """The plan: {'text': the lines it prints, 'steps': {(kind, tree):
    {...}}, 'groups': [MiB of each group at once]}."""
    jobs_from = f'JOBS={jobs}' if jobs else "the cores' count"
    test_jobs_from = f'TEST_JOBS={test_jobs}' if test_jobs else "the cores' count"
    counts = step_jobs(jobs or cores, test_jobs or cores)
    budget = None if free is None else free - fig.margin
    steps = {}

    def reserve(step):
        """What a step not yet sized is left by the steps served before it
        in its group: a suite its heaviest test, a build one job."""
        kind, tree = step
        if kind == 'ctest':
            return suite_mib(fig, tree, counts[step])[1] or 0
        return build_mib(fig, tree, 1)

    def size(step, room):
        kind, tree = step
        n = counts[step]
        s = {'jobs': n}
        if kind == 'build':
            at_once, mib = build_pools(fig, tree, n, room)
            why = jobs_from if at_once == n else f"{at_once} at once: the memory's count"
            s.update(at_once=at_once, mib=mib)
            s['line'] = f'build {tree} on {jobs_word(n)} ({why}), up to {gb(mib)}'
        else:
            need, heaviest = suite_mib(fig, tree, n)
            if need is None:
                s['line'] = f'ctest {tree} on {jobs_word(n)} ({test_jobs_from})'
                return s
            mib, why = need, test_jobs_from
            if room is not None:
                if need > room:
                    mib, why = room, "the memory's count"
                if mib < heaviest:
                    mib, why = heaviest, 'its heaviest test alone'
            s.update(heaviest=heaviest, mib=mib if room is not None else None)
            s['line'] = f'ctest {tree} on {jobs_word(n)}, its tests up to {gb(mib)} at once ({why})'
        if room is not None and s['mib'] > room:
            s['line'] += f', more than the {gb(max(room, 0))} free for it: expect swapping'
        return s

    text, sums = [], []
    for g, group in enumerate(fig.groups):
        lanes = []
        for step in group:
            if step not in steps:
                room = None
                if budget is not None:
                    others = sum(steps[o].get('mib') or 0 if o in steps else reserve(o) for o in group if o != step)
                    room = budget - others
                steps[step] = size(step, room)
                if lanes and lanes[-1][0] == step[1]:
                    lanes[-1][1].append(steps[step]['line'])
                else:
                    lanes.append((step[1], [steps[step]['line']]))
        sums.append(sum(steps[s].get('mib') or 0 for s in group))
        lead = '==   ' if g == 0 else '==   then '
        text.append(lead + ';\n==     beside it '.join(', then '.join(lines) for _, lines in lanes))
    if budget is None:
        head = (f'== plan: the memory free is not known here (no MemAvailable in /proc/meminfo), {cores} cores: '
                'the counts alone')
    else:
        head = (f'== plan: {gb(free)} free, {cores} cores; {gb(fig.margin)} kept free, the rest shared by the steps '
                'that run at once:')
    return {'text': head + '\n' + '\n'.join(text), 'steps': steps, 'groups': sums, 'known': budget is not None}


def graph_order(fig):
    """Each build and the builds it waits for: those of the group before
    its own."""
    order, before = {}, []
    for group in fig.groups:
        builds = [tree for kind, tree in group if kind == 'build']
        for tree in builds:
            order[tree] = [t for t in before if t != tree]
        if builds:
            before = builds
    return order


def write_plan(fig, plan, out):
    steps = plan['steps']
    doc = {'margin_mib': fig.margin, 'known': plan['known'], 'groups_mib': plan['groups'], 'build': {}, 'ctest': {}}
    for (kind, tree), s in steps.items():
        doc[kind][tree] = {k: v for k, v in s.items() if k != 'line'}
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out + '.json', 'w', encoding='utf-8') as f:
        json.dump(doc, f, indent=1, sort_keys=True)
        f.write('\n')
    lines = ['# make test\'s steps, written by scripts/make_test_plan.py plan: the jobs of each, and the graph']
    for (kind, tree), s in sorted(steps.items()):
        lines.append(f'MT_{"BUILD" if kind == "build" else "CTEST"}_JOBS_{tree} := {s["jobs"]}')
    lines.append('test-suites: ' + ' '.join(f'test-suite-{t}' for t in fig.trees))
    for tree, waits in graph_order(fig).items():
        if waits:
            lines.append(f'test-build-{tree}: | ' + ' '.join(f'test-build-{t}' for t in waits))
    with open(out + '.mk', 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')


def spec(fig, plan_path, tree, out, free):
    """A suite's resource spec: the memory its plan gave it, less if less is
    free now (other work took some since the start), in slots of its tests'
    figures (their peaks: the plan's memory at the suite's share), never
    fewer than its heaviest test asks for (CTest fails a test that asks for
    more than the spec holds). No memory in the plan (not known there, or a
    suite whose tests ask for none): no spec, and the tests run on the count
    alone."""
    with open(plan_path, encoding='utf-8') as f:
        step = json.load(f)['ctest'].get(tree, {})
    if os.path.exists(out):
        os.remove(out)
    mib = step.get('mib')
    if mib is None:
        return
    if free is not None and free - fig.margin < mib:
        now = free - fig.margin
        print(f'== ctest {tree}: {gb(free)} free now: its tests take {gb(now)} at once, not the {gb(mib)} planned')
        mib = now
    slots = max(mib * 100 // fig.share[tree], step['heaviest'])
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, 'w', encoding='utf-8') as f:
        f.write(f'{{"version": {{"major": 1, "minor": 0}}, "local": [{{"memory": [{{"id": "0", "slots": {slots}}}]}}]}}\n')


def short(plan):
    """Whether some step runs on fewer jobs than its count, for memory."""
    return "the memory's count" in plan['text'] or 'its heaviest test alone' in plan['text']


def limits(fig):
    """Per count of cores: the least memory free (in tenths of a GB) from
    which no step is short of memory, and the least from which no step
    expects swapping."""
    rows = []
    for cores in (16, 8, 4, 2):
        def plan_at(tenths, cores=cores):
            return make_plan(fig, cores, mem_gb_mib(f'{tenths // 10}.{tenths % 10}'))
        every = next(t for t in range(1, 1000) if not short(plan_at(t)))
        fits = next(t for t in range(1, 1000) if 'expect swapping' not in plan_at(t)['text'])
        rows.append((cores, every, fits))
    lines = ['cores  every core from  one job fits from']
    for cores, every, fits in rows:
        lines.append(f'{cores:5}  {every // 10:12}.{every % 10} GB  {fits // 10:14}.{fits % 10} GB')
    return '\n'.join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest='mode', required=True)
    p = sub.add_parser('plan')
    p.add_argument('--cores', required=True)
    p.add_argument('--jobs')
    p.add_argument('--test-jobs')
    p.add_argument('--mem-gb')
    p.add_argument('--free-mib')
    p.add_argument('--out', default='build/make_test_plan')
    s = sub.add_parser('spec')
    s.add_argument('--plan', required=True)
    s.add_argument('--tree', required=True)
    s.add_argument('--out', required=True)
    s.add_argument('--free-mib')
    o = sub.add_parser('pools')
    o.add_argument('--tree', required=True)
    o.add_argument('--free-mib')
    sub.add_parser('limits')
    args = parser.parse_args()
    fig = Figures(read_figures())

    def free_of(given):
        if given is None:
            return free_mib()
        return int(given) if given.isdigit() else None

    if args.mode == 'plan':
        cores = count(args.cores, 'CORES')
        jobs = count(args.jobs, 'JOBS') if args.jobs is not None else None
        test_jobs = count(args.test_jobs, 'TEST_JOBS') if args.test_jobs is not None else None
        free = mem_gb_mib(args.mem_gb) if args.mem_gb else free_of(args.free_mib)
        plan = make_plan(fig, cores, free, jobs, test_jobs)
        write_plan(fig, plan, args.out)
        print(plan['text'])
    elif args.mode == 'spec':
        spec(fig, args.plan, args.tree, args.out, free_of(args.free_mib))
    elif args.mode == 'pools':
        jobs = os.cpu_count() or 1
        free = free_of(args.free_mib)
        at_once, _ = build_pools(fig, args.tree, jobs, None if free is None else free - fig.margin)
        print(jobs, at_once)
    else:
        print(limits(fig))
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except Refused as e:
        print(e, file=sys.stderr)
        sys.exit(2)
