#!/usr/bin/env python3
"""The folder-level include graph of src/, its cycles, and the includes that
run back up a layer.

Every `#include "..."` line of a file under src/ is an edge from the file's
folder to the folder of the header it names (includes are rooted at src/; a
name that is not found there is tried beside the including file). Folders
that reach each other through their includes form a knot (a strongly
connected component). Inside a knot the folders are put in the order that
leaves the fewest include lines pointing back up; those lines are listed, as
they are the ones a move or an interface has to remove.

    scripts/include_graph.py                 # summary, knots, back-up includes
    scripts/include_graph.py --under zeze2r  # only folders under src/zeze2r
    scripts/include_graph.py --edges         # also every folder edge with its weight
    scripts/include_graph.py --dot > g.dot   # the folder graph for graphviz
    scripts/include_graph.py --check         # exit 1 when there is a cycle

Also: `--grep PATTERN` lists the files under --under that include a header
whose path matches PATTERN (e.g. `--under zeze2r/protocols --grep switch.hpp`).
"""

import argparse
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = ('.hpp', '.cpp', '.h', '.c', '.hh', '.cc', '.ipp', '.inc')


def scan(src):
    """(file, line number, included file) for every quoted include that
    resolves to a file under src (all paths relative to src)."""
    edges = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(src, os.path.dirname(rel), m.group(1))
                    if target is not None:
                        edges.append((rel, number, target))
    return edges


def resolve(src, folder, name):
    for candidate in (name, os.path.join(folder, name)):
        candidate = os.path.normpath(candidate)
        if candidate.startswith('..'):
            continue
        if os.path.isfile(os.path.join(src, candidate)):
            return candidate
    return None


def folder_of(rel):
    return os.path.dirname(rel) or '.'


def under(folder, prefix):
    return prefix is None or folder == prefix or folder.startswith(prefix + '/')


def strongly_connected(nodes, succ):
    """Tarjan's algorithm, iterative; components in reverse topological order."""
    index, low, on_stack, stack, comps = {}, {}, set(), [], []
    counter = 0
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(sorted(succ[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(succ[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    comp.append(top)
                    if top == node:
                        break
                comps.append(sorted(comp))
    return comps


def layer_order(comp, weight):
    """Orders the folders of one knot bottom first so that few include lines
    point up (the greedy feedback-arc-set heuristic of Eades, Lin and Smyth,
    weighted by the number of include lines of each folder edge)."""
    left = set(comp)
    bottom, top = [], []

    def w_out(n):
        return sum(weight.get((n, m), 0) for m in left if m != n)

    def w_in(n):
        return sum(weight.get((m, n), 0) for m in left if m != n)

    while left:
        changed = True
        while changed:
            changed = False
            for n in sorted(left):
                if w_out(n) == 0:  # includes nothing left: lowest remaining
                    bottom.append(n)
                    left.discard(n)
                    changed = True
                elif w_in(n) == 0:  # included by nothing left: highest
                    top.append(n)
                    left.discard(n)
                    changed = True
        if left:
            # The folder that is most a base: included most, including least.
            n = max(sorted(left), key=lambda n: w_in(n) - w_out(n))
            bottom.append(n)
            left.discard(n)
    return bottom + list(reversed(top))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--src', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src'))
    ap.add_argument('--under', help='only folders under src/UNDER')
    ap.add_argument('--edges', action='store_true', help='list every folder edge')
    ap.add_argument('--dot', action='store_true', help='print the folder graph as graphviz')
    ap.add_argument('--check', action='store_true', help='exit 1 when a folder cycle exists')
    ap.add_argument('--grep', help='list files under --under including a header matching this')
    args = ap.parse_args()
    src = os.path.normpath(args.src)
    prefix = args.under.strip('/') if args.under else None

    lines = scan(src)
    if args.grep:
        pat = re.compile(args.grep)
        hits = sorted({f for f, _, t in lines if under(folder_of(f), prefix) and pat.search(t)})
        for f in hits:
            print(f)
        print(f'{len(hits)} files', file=sys.stderr)
        return 0

    folders = set()
    for dirpath, _, filenames in os.walk(src):
        if any(n.endswith(SOURCE_SUFFIXES) for n in filenames):
            folder = os.path.relpath(dirpath, src)
            if under(folder, prefix):
                folders.add(folder)
    weight = collections.Counter()
    by_edge = collections.defaultdict(list)
    for f, number, t in lines:
        a, b = folder_of(f), folder_of(t)
        if a == b or not (under(a, prefix) and under(b, prefix)):
            continue
        weight[(a, b)] += 1
        by_edge[(a, b)].append(f'{f}:{number} -> {t}')
    succ = {n: set() for n in folders}
    for a, b in weight:
        succ[a].add(b)

    if args.dot:
        print('digraph includes {\n  rankdir=BT;\n  node [shape=box];')
        for (a, b), w in sorted(weight.items()):
            print(f'  "{a}" -> "{b}" [label={w}];')
        print('}')
        return 0

    comps = strongly_connected(folders, succ)
    knots = [c for c in comps if len(c) > 1]
    scope = f'src/{prefix}' if prefix else 'src'
    print(f'{scope}: {len(folders)} folders, {len(weight)} folder edges, '
          f'{sum(weight.values())} include lines between folders')
    if args.edges:
        print('\nfolder edges (includer -> included: include lines)')
        for (a, b), w in sorted(weight.items()):
            print(f'  {a} -> {b}: {w}')
    if not knots:
        print('no folder cycle')
        return 0

    total_back = 0
    for comp in knots:
        order = layer_order(comp, weight)
        rank = {n: i for i, n in enumerate(order)}
        back = sorted((e for e in weight if e[0] in rank and e[1] in rank and rank[e[0]] < rank[e[1]]),
                      key=lambda e: (rank[e[0]], rank[e[1]]))
        count = sum(weight[e] for e in back)
        total_back += count
        print(f'\nknot of {len(comp)} folders, bottom first:')
        for n in order:
            print(f'  {n}')
        print(f'{count} include lines run back up a layer:')
        for e in back:
            for line in by_edge[e]:
                print(f'  {line}')
    print(f'\n{len(knots)} knots, {sum(len(c) for c in knots)} folders in them, '
          f'{total_back} include lines running back up')
    return 1 if args.check else 0


if __name__ == '__main__':
    sys.exit(main())
