#!/usr/bin/env bash
# How long a second client's eth_chainId waits while eight connections post
# (or send over WebSocket) 54 MiB batches of overridden calls: the slowest
# read of each big-batch case of tests/interop/hostile.mjs, judged against
# its bound of 200 ms (scaled by the runnable tasks per core on a loaded
# machine; not judged on a machine short of memory). Reads of 49-71 ms were
# seen; a body read whole in one turn of the event loop costs 230-260 ms.
# The test suite runs the same cases and reports the figure alone.
# Usage: bench/hostile_reads.sh [path/to/sorvel_verified_proxy]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$here/build/release/sorvel_verified_proxy}"
status=0
for c in big_batches big_batches_threads big_batches_ws; do
  echo "== $c"
  rc=0
  out=$(HOSTILE_JUDGE_READS=1 node "$here/tests/interop/hostile.mjs" "$bin" "$c" 2>&1) || rc=$?
  grep -E "slowest|^FAIL|check\(s\) failed" <<<"$out" || true
  [ "$rc" -eq 0 ] || status=1
done
exit $status
