#!/usr/bin/env bash
# Requests per second of our JSON-RPC HTTP server answering eth_chainId
# beside our plain HTTP server answering the same bytes without JSON-RPC
# (same listener settings), both loaded with the same wrk POST script in the
# same run. Usage: bench/jsonrpc_wrk.sh [path/to/jsonrpc_bench] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/wrk_lib.sh"
wrk_pair "${1:-$here/build/release/bench/jsonrpc_bench}" "${2:-10}" \
  rpc jsonrpc plain plain
