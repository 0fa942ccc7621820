#!/usr/bin/env bash
# The proxy beside the execution node it verifies, over loopback on the
# local chain: eth_getBalance latency (a new address per call, and with the
# proof cache warm), a 200-transaction block with full transactions, a
# receipt of that block (cold, and another one of the same block),
# eth_feeHistory over 20 blocks with their blocks and receipts cached,
# eth_getLogs over 10, 100 and 1000 blocks and eth_getBlockReceipts of
# blocks of 10, 100 and 500 transactions (each cold and warm),
# eth_blockNumber throughput with 64 connections (wrk), and the time from
# start to the first verified answer.
# Usage: bench/proxy_e2e.sh [path/to/sorvel_verified_proxy] [wrk seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$here/build/release/sorvel_verified_proxy}"
exec node "$here/bench/proxy_e2e.mjs" "$bin" "${2:-5}"
