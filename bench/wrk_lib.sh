# Shared pieces of the wrk load scripts in bench/, sourced by them.
# Sets up a scratch directory ($work) and a list of started servers ($pids)
# that are stopped and removed when the sourcing script exits.
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Requests per second from a wrk report on stdin.
rps() { awk '/Requests\/sec/ {print $2}'; }

# Compares two servers of one bench binary answering eth_chainId over the same
# wrk POST script: wrk_pair BIN SECS MODE_A LABEL_A MODE_B LABEL_B.
# Each server is started as `BIN --serve MODE 0 LIFETIME`, listens on port 0
# and announces the port it got.
wrk_pair() {
  local bin="$1" secs="$2" mode_a="$3" label_a="$4" mode_b="$5" label_b="$6"
  cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","method":"eth_chainId","params":[],"id":1}'
wrk.headers["Content-Type"] = "application/json"
LUA
  start() {
    "$bin" --serve "$1" 0 $((4 * secs + 10)) > "$work/$1.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
      if grep -q listening "$work/$1.log"; then break; fi
      sleep 0.05
    done
    awk '/listening/ {split($2, a, ":"); print a[2]}' "$work/$1.log"
  }
  local port_a port_b
  port_a="$(start "$mode_a")"
  port_b="$(start "$mode_b")"
  load() {
    local out
    out="$(wrk -t4 -c64 -d"${secs}s" -s "$work/post.lua" "http://127.0.0.1:$2/")"
    echo "$out" | grep -E "Requests/sec|Socket errors|Non-2xx" | sed "s/^/$1: /" >&2
    echo "$out" | rps
  }
  # Loaded in the order A, B, B, A, so whatever the first run leaves behind
  # on loopback (sockets in TIME_WAIT) weighs on both.
  local a1 b1 b2 a2
  a1="$(load "$label_a" "$port_a")"
  b1="$(load "$label_b" "$port_b")"
  b2="$(load "$label_b" "$port_b")"
  a2="$(load "$label_a" "$port_a")"
  awk -v a1="$a1" -v a2="$a2" -v b1="$b1" -v b2="$b2" -v la="$label_a" -v lb="$label_b" 'BEGIN {
    a = (a1 + a2) / 2; b = (b1 + b2) / 2;
    printf "%s %.0f req/s, %s %.0f req/s, ratio %s/%s: %.2f (target >= 0.7)\n", la, a, lb, b, la, lb, a / b }'
}
