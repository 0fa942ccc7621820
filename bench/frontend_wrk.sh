#!/usr/bin/env bash
# Requests per second of the proxy's frontend answering eth_chainId from a
# stub API beside the JSON-RPC library's bare server answering the same
# constant, both loaded with the same wrk POST script in the same run.
# Usage: bench/frontend_wrk.sh [path/to/frontend_bench] [seconds]
#
# With --balance, cached eth_getBalance through two proxy binaries on 8
# connections (or each count of a list such as 1,8,64), loaded in turn
# against one local chain (bench/frontend_wrk_balance.mjs; the interop
# peers must be installed):
# Usage: bench/frontend_wrk.sh --balance A_PROXY B_PROXY [turns] [seconds] [connections]
#
# With --call, a cached ERC-20 balanceOf eth_call through the proxy beside
# anvil answering it directly, at 1, 8 and 64 connections, with the server
# requests the proxy made during its loads (bench/proxy_call_cached.mjs);
# BASE, another build of the proxy, is loaded in the same turns. Its
# instructions per call, whatever the load: bench/proxy_call_callgrind.mjs
# (with `balance`, those of the cached eth_getBalance of --balance).
# Usage: bench/frontend_wrk.sh --call PROXY [turns] [seconds] [BASE]
#
# The proxies inherit the environment: SORVEL_VERIFIED_PROXY_HTTP_THREADS=N
# loads them with N serving threads (0: the event loop serves alone); with
# --call, BASE_HTTP_THREADS=M gives BASE M of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = "--call" ]; then
  shift
  exec node "$here/bench/proxy_call_cached.mjs" "$@"
fi
if [ "${1:-}" = "--balance" ]; then
  shift
  exec node "$here/bench/frontend_wrk_balance.mjs" "$@"
fi
source "$here/bench/wrk_lib.sh"
wrk_pair "${1:-$here/build/release/bench/frontend_bench}" "${2:-10}" \
  frontend frontend bare bare
