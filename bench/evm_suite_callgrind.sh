#!/usr/bin/env bash
# Instructions per case of the EVM benchmark suite under callgrind, for two
# release trees (built with -DSVP_BENCH=ON), with the ratio new/old:
#
#   bench/evm_suite_callgrind.sh OLD_TREE NEW_TREE
#
# The count is load-independent, unlike bench/evm_suite_compare.sh's wall
# times. Collection is on inside the bench's timed message calls (frame
# set-up, loop, handlers, release of the frame, the undoing of the state),
# with --no-count, so that no tracing run is among them; the check's first
# run of the case, which also builds what its code keeps (jump destinations,
# padded copy), is not. The figure is the collected count divided by the
# timed runs. Both trees' evm_suite_bench must know --no-count.
#
# Environment: JOBS (callgrind processes at once, default 4), FILTER (a
# regular expression over the suite's case names, default all), MIN_TIME
# (Google Benchmark's minimum time per case, default one run).
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 OLD_TREE NEW_TREE" >&2
  exit 2
fi
old="$1"
new="$2"
jobs="${JOBS:-4}"
filter="${FILTER:-.}"
export min_time="${MIN_TIME:-0.000001}"
for t in "$old" "$new"; do
  if [[ ! -x "$t/bench/evm_suite_bench" ]]; then
    echo "$0: $t/bench/evm_suite_bench is missing (configure the tree with -DSVP_BENCH=ON and build it)" >&2
    exit 2
  fi
done
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$new/bench/evm_suite_bench" --benchmark_list_tests --benchmark_filter="$filter" >"$work/cases"
[[ -s "$work/cases" ]] || { echo "$0: no case matches $filter" >&2; exit 2; }

one() {  # one LABEL TREE CASE: prints LABEL CASE INSTRUCTIONS
  local label="$1" tree="$2" name="$3" out
  out="$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='*timedRun*' \
    "$tree/bench/evm_suite_bench" --no-count --benchmark_filter="^${name}\$" --benchmark_min_time="$min_time" 2>&1)" || {
    echo "$label $name error"
    return 0
  }
  python3 - "$label" "$name" "$out" <<'PY'
import re, sys
label, name, out = sys.argv[1:]
collected = re.search(r"Collected : (\d+)", out)
row = re.search(re.escape(name) + r"\s+[\d.]+ \w+\s+[\d.]+ \w+\s+(\d+)", out)
if not collected or not row:
    print(label, name, "error")
else:
    print(label, name, int(collected.group(1)) / int(row.group(1)))
PY
}
export -f one

while read -r name; do
  echo "old $old $name"
  echo "new $new $name"
done <"$work/cases" | xargs -P "$jobs" -L 1 bash -c 'one "$@"' _ >"$work/counts"

python3 - "$work/cases" "$work/counts" <<'PY'
import math, sys
cases = [l.strip() for l in open(sys.argv[1]) if l.strip()]
counts = {}
for line in open(sys.argv[2]):
    label, name, value = line.split()
    counts[(label, name)] = value
print(f"{'case':44} {'old Ir':>14} {'new Ir':>14} {'new/old':>8}")
ratios = []
for name in cases:
    o, n = counts.get(("old", name), "error"), counts.get(("new", name), "error")
    if o == "error" or n == "error":
        print(f"{name:44} error")
        continue
    o, n = float(o), float(n)
    r = n / o
    ratios.append(r)
    print(f"{name:44} {o:14.0f} {n:14.0f} {r:8.3f}{'  more' if r > 1 else ''}")
if ratios:
    geo = math.exp(sum(math.log(x) for x in ratios) / len(ratios))
    print(f"geometric mean of new/old over {len(ratios)} cases: {geo:.3f}")
PY
