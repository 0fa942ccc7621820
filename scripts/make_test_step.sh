#!/usr/bin/env bash
# One step of `make test` (the Makefile runs them side by side): the
# command's output goes to the step's log, not to the terminal, where the
# step's start and end are printed with the time since `make test` started
# (MAKE_TEST_T0, seconds since the epoch); a failed step prints its log's
# failures under its name: a build's failed commands, a suite's output but
# for the lines of the tests that passed.
#
#   scripts/make_test_step.sh <name> <log> <command>...
set -uo pipefail
if [[ $# -lt 3 ]]; then
  echo "usage: $0 <name> <log> <command>..." >&2
  exit 2
fi
name=$1 log=$2
shift 2
t0=${MAKE_TEST_T0:-$(date +%s)}
clock() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
say() { echo "== [$(clock $(($(date +%s) - t0)))] $name: $*"; }

mkdir -p "$(dirname "$log")"
say "started (log: $log)"
start=$(date +%s)
"$@" >"$log" 2>&1
rc=$?
took=$(clock $(($(date +%s) - start)))
if [[ $rc -eq 0 ]]; then
  case $name in
    ctest*) say "passed in $took ($(grep -E 'tests passed' "$log" | tail -1))" ;;
    *)
      # Without -Werror a warning does not stop the build: say that the log
      # has some, since the build's output is not on the terminal.
      warnings=$(grep -c 'warning:' "$log")
      if [[ $warnings -gt 0 ]]; then
        say "done in $took (compiler warnings in its log: $warnings)"
      else
        say "done in $took"
      fi
      ;;
  esac
  exit 0
fi
say "FAILED (exit $rc) after $took"
echo "---- $name failed; from $log:"
case $name in
  build*)
    if grep -q '^FAILED:' "$log"; then
      grep -E -A40 '^FAILED:' "$log" | head -200
    else
      tail -50 "$log"
    fi
    ;;
  *) grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -400 ;;
esac
echo "----"
exit 1
