#!/usr/bin/env bash
# Compares the EVM of two release trees (built with -DSVP_BENCH=ON):
#
#   bench/evm_suite_compare.sh OLD_TREE NEW_TREE
#
# Runs bench/evm_suite_bench of both trees, alternating (old, new, then new,
# old in the next round, so a change in the machine's load weighs on both),
# and prints for every case of the suite the median CPU time of each tree
# and the ratio new/old, then the geometric mean of the ratios. When both
# trees have bench/evm_bench, its frame and loop benchmarks run the same way
# and are listed after the suite, with BM_Evm_ArithLoop beside
# BM_UInt256_SameOps of the same tree.
#
# Environment: ROUNDS (runs per tree, default 5), MIN_TIME (seconds per
# case and run, default 0.2), FILTER (a regular expression over the suite's
# case names, default all).
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 OLD_TREE NEW_TREE" >&2
  exit 2
fi
old="$1"
new="$2"
rounds="${ROUNDS:-5}"
min_time="${MIN_TIME:-0.2}"
filter="${FILTER:-.}"
for t in "$old" "$new"; do
  if [[ ! -x "$t/bench/evm_suite_bench" ]]; then
    echo "$0: $t/bench/evm_suite_bench is missing (configure the tree with -DSVP_BENCH=ON and build it)" >&2
    exit 2
  fi
done
named="BM_Evm_CallStop|BM_Evm_Erc20Transfer|BM_Evm_ArithLoop/fork:7$|BM_UInt256_SameOps"
with_named=0
if [[ -x "$old/bench/evm_bench" && -x "$new/bench/evm_bench" ]]; then with_named=1; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run() {  # run LABEL TREE ROUND
  "$2/bench/evm_suite_bench" --benchmark_filter="$filter" --benchmark_min_time="$min_time" \
    --benchmark_out="$work/suite.$1.$3.json" --benchmark_out_format=json >/dev/null 2>>"$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  if ((with_named)); then
    "$2/bench/evm_bench" --benchmark_filter="$named" --benchmark_min_time="$min_time" \
      --benchmark_out="$work/named.$1.$3.json" --benchmark_out_format=json >/dev/null 2>>"$work/log" ||
      { cat "$work/log" >&2; exit 1; }
  fi
}

for ((r = 0; r < rounds; r++)); do
  echo "round $((r + 1)) of $rounds" >&2
  if ((r % 2 == 0)); then
    run old "$old" "$r"
    run new "$new" "$r"
  else
    run new "$new" "$r"
    run old "$old" "$r"
  fi
done

python3 - "$work" "$rounds" "$with_named" <<'PY'
import json, math, statistics, sys

work, rounds, with_named = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"

def medians(kind, label):
    times, errors, order = {}, {}, []
    for r in range(rounds):
        with open(f"{work}/{kind}.{label}.{r}.json") as f:
            for b in json.load(f)["benchmarks"]:
                name = b["name"]
                if name not in times and name not in errors:
                    order.append(name)
                if b.get("error_occurred"):
                    errors[name] = b.get("error_message", "error")
                    continue
                # Google Benchmark reports in the benchmark's own unit; milliseconds here.
                scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
                times.setdefault(name, []).append(b["cpu_time"] * scale)
    return {n: statistics.median(v) for n, v in times.items()}, errors, order

def table(kind, title):
    old, old_err, order = medians(kind, "old")
    new, new_err, _ = medians(kind, "new")
    print(title)
    print(f"{'case':44} {'old ms':>11} {'new ms':>11} {'new/old':>8}")
    ratios = []
    for name in order:
        if name in old_err or name in new_err or name not in old or name not in new:
            print(f"{name:44} error: {new_err.get(name) or old_err.get(name) or 'missing in one tree'}")
            continue
        ratio = new[name] / old[name]
        ratios.append(ratio)
        mark = "  slower" if ratio > 1 else ""
        print(f"{name:44} {old[name]:11.5g} {new[name]:11.5g} {ratio:8.3f}{mark}")
    return ratios, old, new

ratios, _, _ = table("suite", f"EVM benchmark suite, median CPU time of {rounds} interleaved runs per tree")
if ratios:
    geo = math.exp(sum(math.log(x) for x in ratios) / len(ratios))
    print(f"geometric mean of new/old over {len(ratios)} cases: {geo:.3f}")
if with_named:
    print()
    _, old, new = table("named", "Frame and loop benchmarks (evm_bench)")
    for label, t in (("old", old), ("new", new)):
        loop = next((v for k, v in t.items() if k.startswith("BM_Evm_ArithLoop/")), None)
        same = t.get("BM_UInt256_SameOps")
        if loop and same:
            print(f"BM_Evm_ArithLoop / BM_UInt256_SameOps, {label} tree: {loop / same:.2f}")
PY
