#!/usr/bin/env bash
# Requests per second of the proxy's frontend answering eth_chainId from a
# stub API beside the JSON-RPC library's bare server answering the same
# constant, both loaded with the same wrk POST script in the same run.
# Usage: bench/frontend_wrk.sh [path/to/frontend_bench] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/wrk_lib.sh"
wrk_pair "${1:-$here/build/release/bench/frontend_bench}" "${2:-10}" \
  frontend frontend bare bare
