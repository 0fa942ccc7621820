#!/usr/bin/env python3
"""Checks that src/README.md's source map names every library src/ builds.

Every library declared in a CMakeLists.txt under src/ (`svp_library(name`
or a plain `add_library(name`) must have its row in the map's first table,
the library in the second column in backquotes; a row naming a library that
no CMakeLists.txt declares any more is reported too. The test-only copies of
`svp_library_variant` are built from a library that has its own row, and need
none of their own.

    scripts/source_map.py              # the verdict over this tree
    scripts/source_map.py --self-test  # the check run over small made-up trees
"""

import argparse
import os
import re
import sys
import tempfile

DECLARATION = re.compile(r'\b(?:svp_library|add_library)\s*\(\s*([A-Za-z0-9_.+-]+)')
ROW = re.compile(r'^\|[^|]*\|\s*`([A-Za-z0-9_.+-]+)`\s*\|')


def declared_libraries(src):
    """{library: CMakeLists.txt path relative to src} for every declaration."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        if 'CMakeLists.txt' not in filenames:
            continue
        path = os.path.join(dirpath, 'CMakeLists.txt')
        with open(path, encoding='utf-8') as f:
            # Comments may mention a library call in passing.
            text = '\n'.join(line.split('#', 1)[0] for line in f)
        for name in DECLARATION.findall(text):
            if not name.startswith('$'):
                found.setdefault(name, os.path.relpath(path, src))
    return found


def mapped_libraries(readme):
    """The libraries of the first table of the map (the rows up to the first
    line after it that is not a table line)."""
    names = []
    in_table = False
    with open(readme, encoding='utf-8') as f:
        for line in f:
            if line.startswith('|'):
                in_table = True
                m = ROW.match(line)
                if m:
                    names.append(m.group(1))
            elif in_table:
                break
    return names


def check(src, readme, out):
    """Prints the verdict; returns True when the map and the tree agree."""
    declared = declared_libraries(src)
    mapped = mapped_libraries(readme)
    missing = sorted(set(declared) - set(mapped))
    stale = sorted(set(mapped) - set(declared))
    repeated = sorted({n for n in mapped if mapped.count(n) > 1})
    for name in missing:
        print(f'{name} (declared in {declared[name]}) has no row in {readme}', file=out)
    for name in stale:
        print(f'{readme} has a row for {name}, which no CMakeLists.txt under {src} declares', file=out)
    for name in repeated:
        print(f'{readme} has more than one row for {name}', file=out)
    if missing or stale or repeated or not declared:
        if not declared:
            print(f'no library declared under {src}', file=out)
        return False
    print(f'{len(declared)} library targets in src/, each with its row in src/README.md', file=out)
    return True


def self_test():
    """The check over made-up trees: one that agrees, and one with a library
    missing its row and a row left from a removed library."""
    ok = True
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, 'src')
        os.makedirs(os.path.join(src, 'a', 'inner'))
        with open(os.path.join(src, 'a', 'CMakeLists.txt'), 'w') as f:
            f.write('svp_library(a SOURCES a.cpp)\n'
                    '# svp_library(commented_out SOURCES x.cpp)\n'
                    'svp_library_variant(a_minimal a DEFINITIONS X)\n')
        with open(os.path.join(src, 'a', 'inner', 'CMakeLists.txt'), 'w') as f:
            f.write('svp_library(\n  a_inner\n  SOURCES b.cpp)\n')
        header = '# Map\n\n| directory | library | what |\n|---|---|---|\n'
        good = os.path.join(root, 'good.md')
        with open(good, 'w') as f:
            f.write(header + '| `a/` | `a` | one |\n| | `a_inner` | two |\n\n'
                    '| library | links |\n|---|---|\n| `not_a_target` | (none) |\n')
        bad = os.path.join(root, 'bad.md')
        with open(bad, 'w') as f:
            f.write(header + '| `a/` | `a` | one |\n| | `gone` | removed |\n')

        class Lines:
            def __init__(self):
                self.text = ''

            def write(self, s):
                self.text += s

        lines = Lines()
        if not check(src, good, lines) or '2 library targets' not in lines.text:
            print('self-test: a map that agrees with its tree was refused:\n' + lines.text)
            ok = False
        lines = Lines()
        if check(src, bad, lines) or 'a_inner (declared in' not in lines.text \
                or 'row for gone' not in lines.text:
            print('self-test: a map missing a row and keeping a stale one was accepted '
                  'or not named:\n' + lines.text)
            ok = False
    print('self-test passed' if ok else 'self-test failed')
    return ok


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--src', default=os.path.join(here, '..', 'src'))
    parser.add_argument('--readme', default=None, help='default: README.md in --src')
    parser.add_argument('--self-test', action='store_true')
    args = parser.parse_args()
    if args.self_test:
        return 0 if self_test() else 1
    src = os.path.normpath(args.src)
    readme = args.readme or os.path.join(src, 'README.md')
    return 0 if check(src, readme, sys.stdout) else 1


if __name__ == '__main__':
    sys.exit(main())
