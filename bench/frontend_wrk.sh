#!/usr/bin/env bash
# Requests per second of the proxy's frontend answering eth_chainId from a
# stub API beside the JSON-RPC library's bare server answering the same
# constant, both loaded with the same wrk POST script in the same run.
# Usage: bench/frontend_wrk.sh [path/to/frontend_bench] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$here/build/release/bench/frontend_bench}"
secs="${2:-10}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","method":"eth_chainId","params":[],"id":1}'
wrk.headers["Content-Type"] = "application/json"
LUA

# Each server listens on port 0 and announces the port it got.
start() {
  "$bin" --serve "$1" 0 $((4 * secs + 10)) > "$work/$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q listening "$work/$1.log"; then break; fi
    sleep 0.05
  done
  awk '/listening/ {split($2, a, ":"); print a[2]}' "$work/$1.log"
}
rpc_port="$(start frontend)"
plain_port="$(start bare)"

rps() { awk '/Requests\/sec/ {print $2}'; }
# Loaded in the order frontend, bare, bare, frontend, so whatever the
# first run leaves behind on loopback (sockets in TIME_WAIT) weighs on both.
load() {
  local out
  out="$(wrk -t4 -c64 -d"${secs}s" -s "$work/post.lua" "http://127.0.0.1:$2/")"
  echo "$out" | grep -E "Requests/sec|Socket errors|Non-2xx" | sed "s/^/$1: /" >&2
  echo "$out" | rps
}
r1="$(load frontend "$rpc_port")"
p1="$(load bare "$plain_port")"
p2="$(load bare "$plain_port")"
r2="$(load frontend "$rpc_port")"
awk -v r1="$r1" -v r2="$r2" -v p1="$p1" -v p2="$p2" 'BEGIN {
  r = (r1 + r2) / 2; p = (p1 + p2) / 2;
  printf "frontend %.0f req/s, bare %.0f req/s, ratio frontend/bare: %.2f (target >= 0.7)\n", r, p, r / p }'
