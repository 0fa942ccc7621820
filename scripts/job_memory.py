#!/usr/bin/env python3
"""What one job of `make test` takes in memory: the figures of
scripts/make_test.figures, from which scripts/make_test_plan.py sizes the
build trees' job pools and the suites' memory slots.

    scripts/job_memory.py compile build/asan <object>...
        each object's compile run alone with the compiler cache off (the
        tree's own command line, from ninja): its peak resident memory
    scripts/job_memory.py test build/release [-j N] [-v] [-L L] [--label-exclude L] <regex>
        one ctest run of the matching tests on N jobs (1 by default): each
        test's peak, every process of it at once (the driver, the proxy,
        anvil, the consensus nodes), and the peak of the whole run
    scripts/job_memory.py run <command>...
        the peak of the whole command, every process of it at once (e.g.
        the heaviest sources built at once with the cache off: remove their
        objects, then CCACHE_DISABLE=1 ninja -C build/asan -j8 <object>...)

An object's dependencies (generated sources, the tests' precompiled header)
must be built first; building the object once does that (a cache hit is
quick). Run this through the machine's slot wrapper where it has one: a
measurement shares the machine with nothing it does not know of.

The memory of a test or a run is sampled every 50 ms from /proc, summed
over its processes alive at a sample, in two figures: their anonymous and
shared memory (RssAnon + RssShmem: what a machine without swap must hold;
the programs' text is read again from the page cache when it is short),
and their resident peaks so far (VmHWM: a spike between two samples cannot
escape it, but it counts the text of a program in each of its processes).
A process that shares its parent's memory (a sanitizer's leak-check tracer,
a vfork child before its exec) counts once. A test is the processes under
one child of ctest; one that leaves its parent counts in the whole run's
figure only (this process is the subreaper of them all).
"""

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
SYS_KCMP = 312  # x86-64
KCMP_VM = 1
libc = ctypes.CDLL(None, use_errno=True)


def mib(kib):
    return f'{kib / 1024:7.0f} MiB'


def compile_peak(tree, obj):
    """The peak resident memory (KiB) of the compile of obj, and its seconds."""
    out = subprocess.run(['ninja', '-C', tree, '-t', 'commands', obj], capture_output=True, text=True, check=False)
    lines = [line for line in out.stdout.splitlines() if line.strip()]
    if out.returncode != 0 or not lines:
        raise SystemExit(f'job_memory: ninja knows no command for {obj} in {tree}: {out.stderr.strip()}')
    env = dict(os.environ, CCACHE_DISABLE='1')
    start = time.monotonic()
    # pylint: disable-next=consider-using-with
    proc = subprocess.Popen(['/bin/sh', '-c', lines[-1]], cwd=tree, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise SystemExit(f'job_memory: the compile of {obj} failed')
    # The largest of the processes waited for (the compiler proper, not its
    # driver); Linux gives it in KiB.
    return usage.ru_maxrss, time.monotonic() - start


def children_of():
    kids = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat', encoding='utf-8') as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        ppid = int(stat[stat.rindex(')') + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def below(root, kids):
    """root and every process under it, but for those that share their
    parent's memory (a sanitizer's leak-check tracer, a vfork child before its
    exec): counted once, with the parent."""
    todo, seen = [root], []
    while todo:
        pid = todo.pop()
        seen.append(pid)
        todo.extend(k for k in kids.get(pid, []) if libc.syscall(SYS_KCMP, pid, k, KCMP_VM, 0, 0) != 0)
    return seen


def read(path):
    try:
        with open(path, encoding='utf-8', errors='replace') as f:
            return f.read()
    except OSError:
        return ''


def memory_kib(pid):
    """(peak resident so far, anonymous and shared memory resident now) of a
    process, in KiB: the second is what cannot be dropped and read again
    from a file (the program's text is, and is shared by every process of
    that program)."""
    fields = {}
    for line in read(f'/proc/{pid}/status').splitlines():
        name, _, value = line.partition(':')
        if name in ('VmHWM', 'RssAnon', 'RssShmem'):
            fields[name] = int(value.split()[0])
    return fields.get('VmHWM', 0), fields.get('RssAnon', 0) + fields.get('RssShmem', 0)


def what(pid):
    """A test's command line, short: the program's name and its arguments
    that are not paths."""
    args = read(f'/proc/{pid}/cmdline').split('\0')
    args = [a for a in args if a]
    if not args:
        return '?'
    return ' '.join([os.path.basename(args[0])] + [os.path.basename(a) for a in args[1:]])


def run_tests(tree, regex, jobs, label, label_exclude):
    """Runs the tests; returns ({root pid: [peak KiB, what, [(KiB, comm)]]},
    the whole run's peak KiB, seconds, passed)."""
    cmd = ['ctest', '--test-dir', tree, '-R', regex, '-j', str(jobs), '--output-on-failure']
    if label:
        cmd += ['-L', label]
    if label_exclude:
        cmd += ['-LE', label_exclude]
    return sample(cmd)


def sample(cmd):
    """Runs cmd; returns ({child pid: [anonymous KiB, resident KiB, what,
    [(KiB, comm)]]} of its children at their peaks, the whole run's
    [anonymous KiB, resident KiB] at their peaks, seconds, passed)."""
    start = time.monotonic()
    # pylint: disable-next=consider-using-with
    log = tempfile.TemporaryFile(mode='w+')
    # pylint: disable-next=consider-using-with
    proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    tests, whole = {}, [0, 0]
    status = None
    while status is None:
        kids = children_of()
        mem = {p: memory_kib(p) for p in below(os.getpid(), kids) if p != os.getpid()}
        whole = [max(whole[0], sum(a for _, a in mem.values())), max(whole[1], sum(h for h, _ in mem.values()))]
        for root in kids.get(proc.pid, []):
            procs = [(mem.get(p, (0, 0)), p) for p in below(root, kids)]
            anon, hwm = sum(m[1] for m, _ in procs), sum(m[0] for m, _ in procs)
            entry = tests.setdefault(root, [0, 0, '', []])
            entry[1] = max(entry[1], hwm)
            if anon > entry[0]:
                comms = [(m[1], read(f'/proc/{p}/comm').strip() or '?') for m, p in procs]
                entry[0], entry[2], entry[3] = anon, what(root), sorted(comms, reverse=True)
        time.sleep(0.05)
        # Reap what ended: the tests' orphans come to us.
        while True:
            try:
                pid, code = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            if pid == proc.pid:
                status = code
    passed = os.waitstatus_to_exitcode(status) == 0
    if not passed:
        log.seek(0)
        sys.stdout.write(log.read())
    log.close()
    return tests, whole, time.monotonic() - start, passed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest='mode', required=True)
    c = sub.add_parser('compile')
    c.add_argument('tree')
    c.add_argument('objects', nargs='+')
    t = sub.add_parser('test')
    t.add_argument('tree')
    t.add_argument('regex')
    t.add_argument('-j', type=int, default=1, help='ctest jobs')
    t.add_argument('-L', '--label', help="ctest's -L")
    t.add_argument('--label-exclude', help="ctest's -LE")
    t.add_argument('-n', type=int, default=0, help='the heaviest n tests only (all by default)')
    t.add_argument('-v', '--verbose', action='store_true', help="the processes at each test's peak (MiB)")
    r = sub.add_parser('run')
    r.add_argument('command', nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.mode == 'compile':
        for obj in args.objects:
            peak, seconds = compile_peak(args.tree, obj)
            print(f'{mib(peak)}  {seconds:6.1f} s  {obj}', flush=True)
        return 0
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print('job_memory: cannot become the subreaper of the tests; orphans go uncounted', file=sys.stderr)
    print('anonymous  resident')
    if args.mode == 'run':
        _, whole, seconds, passed = sample(args.command)
        print(f'{mib(whole[0])}  {mib(whole[1])}  the whole run, {seconds:.0f} s' + ('' if passed else ', FAILED'))
        return 0 if passed else 1
    tests, whole, seconds, passed = run_tests(args.tree, args.regex, args.j, args.label, args.label_exclude)
    ranked = sorted(tests.values(), key=lambda e: e[0], reverse=True)
    for anon, hwm, name, procs in ranked[:args.n or None]:
        print(f'{mib(anon)}  {mib(hwm)}  {name}')
        if args.verbose:
            print('                      ' + ', '.join(f'{n} {k // 1024}' for k, n in procs))
    print(f'{mib(whole[0])}  {mib(whole[1])}  the whole run: {len(tests)} tests on {args.j} jobs in {seconds:.0f} s' +
          ('' if passed else ', some FAILED'))
    return 0 if passed else 1


if __name__ == '__main__':
    sys.exit(main())
