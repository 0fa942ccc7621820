#!/usr/bin/env python3
"""The linters of .ci/run over a made-up repository: scripts/check-format
must refuse a misformatted file and rewrite it with --fix; scripts/check-tidy
must refuse a change whose new lines use a moved-from value, leave alone the
same fault in lines the change did not touch, and pass the change once it is
fixed.

Exits 77 (a skip) when clang-format or clang-tidy is missing.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))

# Already in the base commit: a use after move that no change touches.
OLD = '''#include <string>
#include <utility>

int oldLayout(int x) { return x; }

size_t oldMove(std::string s) {
  std::string t = std::move(s);
  return s.size() + t.size();
}
'''

FORMATTED_MOVE = '''
size_t newMove(std::string s) {
  std::string t = std::move(s);
  return s.size() + t.size();
}
'''

FIXED_MOVE = '''
size_t newMove(std::string s) {
  std::string t = std::move(s);
  return t.size();
}
'''


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main():
    for tool in ('clang-format', 'git-clang-format', 'clang-tidy'):
        if not shutil.which(tool):
            print(f'skipped: {tool} is missing (scripts/setup installs it)')
            return 77
    failures = []

    def expect(what, cmd, cwd, code, needle=None):
        got, out = run(cmd, cwd)
        if got != code or (needle and needle not in out):
            failures.append(f'{what}: exit {got} (wanted {code}'
                            + (f', with "{needle}"' if needle else '') + f')\n{out}')

    with tempfile.TemporaryDirectory() as repo:
        os.makedirs(os.path.join(repo, 'scripts', 'tidy'))
        os.makedirs(os.path.join(repo, 'src'))
        for name in ('.clang-format', '.clang-tidy', 'scripts/check-format', 'scripts/check-tidy',
                     'scripts/lint-base', 'scripts/tidy/source_location.hpp'):
            shutil.copy2(os.path.join(ROOT, name), os.path.join(repo, name))
        source = os.path.join(repo, 'src', 'lint_case.cpp')
        with open(source, 'w') as f:
            f.write(OLD)
        build = os.path.join(repo, 'build')
        os.makedirs(build)
        with open(os.path.join(build, 'compile_commands.json'), 'w') as f:
            json.dump([{'directory': build, 'file': source,
                        'command': f'g++ -std=c++20 -Wall -Wextra -Werror -c {source} -o lint_case.o'}], f)
        git = ['git', '-c', 'user.name=lint', '-c', 'user.email=lint@localhost']
        run(['git', 'init', '-q', '-b', 'main'], repo)
        run(git + ['add', '-A'], repo)
        run(git + ['commit', '-q', '-m', 'base'], repo)
        run(['git', 'checkout', '-q', '-b', 'change'], repo)

        # The untouched fault alone: nothing to say.
        expect('format, formatted tree', ['scripts/check-format'], repo, 0, 'are formatted')
        expect('tidy, no change', ['scripts/check-tidy', '--build', build], repo, 0, 'no C++ line changed')

        # A misformatted line, committed or not, fails the tree; --fix mends it.
        with open(source, 'a') as f:
            f.write('int   newLayout( int x ){return x;}\n')
        expect('format, misformatted line', ['scripts/check-format'], repo, 1, '+int newLayout(int x) { return x; }')
        expect('format --fix', ['scripts/check-format', '--fix'], repo, 0)
        with open(source) as f:
            text = f.read()
        if 'int newLayout(int x) { return x; }' not in text:
            failures.append('format --fix: it did not rewrite the line:\n' + text)
        expect('format, after --fix', ['scripts/check-format'], repo, 0, 'are formatted')
        stray = os.path.join(repo, 'src', 'new_file.hpp')
        with open(stray, 'w') as f:
            f.write('int   strayLayout( int x ){return x;}\n')
        expect('format, a new file not yet added', ['scripts/check-format'], repo, 1, 'new_file.hpp')
        os.remove(stray)

        with open(source, 'a') as f:
            f.write(FORMATTED_MOVE)
        run(git + ['commit', '-qam', 'change'], repo)
        expect('tidy, use after move on a new line', ['scripts/check-tidy', '--build', build], repo, 1,
               "'s' used after it was moved")
        with open(source, 'w') as f:
            f.write(text + FIXED_MOVE)
        expect('tidy, fixed', ['scripts/check-tidy', '--build', build], repo, 0, 'nothing found')
        # On main itself the change is HEAD's: its first parent is the base.
        run(git + ['commit', '-qam', 'fixed'], repo)
        run(['git', 'checkout', '-q', 'main'], repo)
        run(git + ['merge', '-q', '--no-ff', '-m', 'merge', 'change'], repo)
        with open(source, 'a') as f:
            f.write(FORMATTED_MOVE.replace('newMove', 'afterMerge'))
        run(git + ['commit', '-qam', 'after the merge'], repo)
        expect('tidy, on main after a merge', ['scripts/check-tidy', '--build', build], repo, 1,
               "'s' used after it was moved")

    for failure in failures:
        print(failure)
    print('lint self-test ' + ('failed' if failures else 'passed'))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
