#!/usr/bin/env bash
# Times a fresh `make test` of two revisions side by side on this machine:
# each revision is cloned afresh into its own directory and built and tested
# with the compiler cache off, one after the other (never at once, so both
# see the same machine). Prints, for each, the wall time of `make test`, the
# build wall and compile time summed of each tree, the five heaviest
# sources of each tree (from their .ninja_log), and each tree's suite: its
# test time summed and its five longest tests (from CTestCostData.txt).
#
#   scripts/measure_make_test.sh <rev-a> <rev-b>
#
# Environment:
#   MT_DIR_A, MT_DIR_B  where the clones go (default /work/mt-a, /work/mt-b;
#                       an existing directory there is removed first)
#   MT_MAKE_ARGS        passed to make (e.g. "WERROR=ON JOBS=16")
#   MT_KEEP_CCACHE=1    leave the compiler cache on (not a fresh build)
# The npm peers of the interop tests are linked from this checkout's
# tests/interop (a clone has none, and installing them is not what is timed).
set -uo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 <rev-a> <rev-b>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
repo=$(git -C "$here" rev-parse --path-format=absolute --git-common-dir) || exit 2
dirs=("${MT_DIR_A:-/work/mt-a}" "${MT_DIR_B:-/work/mt-b}")
revs=("$1" "$2")
for rev in "${revs[@]}"; do
  if ! git -C "$here" rev-parse --verify -q "$rev^{commit}" >/dev/null; then
    echo "measure_make_test: $rev names no commit of $repo" >&2
    exit 2
  fi
done

if [[ -z "${MT_KEEP_CCACHE:-}" ]]; then
  export CCACHE_DISABLE=1
fi

declare -a took status
for i in 0 1; do
  dir=${dirs[$i]}
  rev=${revs[$i]}
  sha=$(git -C "$here" rev-parse "$rev^{commit}")
  echo "== $rev ($sha) in $dir"
  rm -rf "$dir"
  git clone -q --no-checkout "$repo" "$dir" && git -C "$dir" checkout -q "$sha" || exit 1
  for d in tests/interop tests/interop/state_transition tests/interop/quic; do
    if [[ -d "$dir/$d" && -e "$here/$d/node_modules" ]]; then
      ln -sfn "$(readlink -f "$here/$d/node_modules")" "$dir/$d/node_modules"
    fi
  done
  echo "   load before: $(uptime | sed 's/.*load average/load average/')"
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  (cd "$dir" && make test ${MT_MAKE_ARGS:-}) >"$dir.log" 2>&1
  status[$i]=$?
  took[$i]=$(echo "$(date +%s.%N) - $start" | bc)
  echo "   make test: exit ${status[$i]}, ${took[$i]} s (output in $dir.log)"
  echo "   load after: $(uptime | sed 's/.*load average/load average/')"
done

echo
for i in 0 1; do
  dir=${dirs[$i]}
  echo "== ${revs[$i]}: make test ${took[$i]} s (exit ${status[$i]})"
  for tree in asan release tsan; do
    [[ -f "$dir/build/$tree/.ninja_log" ]] || continue
    echo "-- build/$tree"
    python3 "$here/scripts/build_times.py" "$dir/build/$tree" -n 5 | sed 's/^/   /'
    costs=$dir/build/$tree/Testing/Temporary/CTestCostData.txt
    [[ -f $costs ]] || continue
    # name, runs, seconds per line, up to the list of failed tests.
    sed '/^---/,$d' "$costs" | awk '{ s += $NF; n++ } END { printf "   suite: %d tests, %.0f s summed\n", n, s }'
    sed '/^---/,$d' "$costs" | awk '{ printf "%10.1f s  %s\n", $NF, $1 }' | sort -rn | head -5 | sed 's/^/   /'
  done
done
ratio=$(echo "scale=3; ${took[1]} / ${took[0]}" | bc)
echo
echo "b / a = $ratio"
[[ ${status[0]} -eq 0 && ${status[1]} -eq 0 ]]
