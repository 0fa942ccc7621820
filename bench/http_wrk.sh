#!/usr/bin/env bash
# Requests per second of our HTTP server (trivial keep-alive handler) beside
# nginx serving a static 2-byte file, both loaded with `wrk -t4 -c64` on
# loopback. Fails when our server shows socket errors or non-2xx answers
# under the load. Usage: bench/http_wrk.sh [path/to/http_bench] [seconds]
# (NGINX_PORT sets nginx's port, 18532 by default; ours binds port 0).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$here/build/release/bench/http_bench}"
secs="${2:-10}"
nginx_port="${NGINX_PORT:-18532}"
source "$here/bench/wrk_lib.sh"

"$bin" --serve 0 $((secs + 5)) > "$work/ours.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening' "$work/ours.log" && break
  sleep 0.1
done
ours_port="$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/ours.log")"
if [[ -z "$ours_port" ]]; then
  echo "http_bench --serve did not start:" >&2
  cat "$work/ours.log" >&2
  exit 1
fi

mkdir -p "$work/www" "$work/tmp"
chmod a+rx "$work" "$work/www"
printf 'ok' > "$work/www/index.html"
chmod a+r "$work/www/index.html"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
sleep 1

ours_out="$(wrk -t4 -c64 -d"${secs}s" "http://127.0.0.1:$ours_port/")"
nginx_out="$(wrk -t4 -c64 -d"${secs}s" "http://127.0.0.1:$nginx_port/index.html")"
echo "$ours_out" | grep -E "Requests/sec|Socket errors|Non-2xx" | sed 's/^/ours:  /'
echo "$nginx_out" | grep -E "Requests/sec|Socket errors|Non-2xx" | sed 's/^/nginx: /'
ours="$(echo "$ours_out" | rps)"
theirs="$(echo "$nginx_out" | rps)"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/nginx: %.2f (target >= 0.5)\n", a / b }'
if [[ -z "$ours" ]] || grep -qE "Socket errors|Non-2xx" <<<"$ours_out"; then
  echo "our server failed under load:" >&2
  echo "$ours_out" >&2
  exit 1
fi
