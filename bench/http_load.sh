#!/usr/bin/env bash
# Load on quoril-server with wrk: the examples through libquoril.so, and the same server with
# the test extension (no Python) as the ceiling the server itself allows. Prints requests/s
# and the ratio of each example to that ceiling.
# Usage: bench/http_load.sh [BUILD_DIR] (default build/); needs wrk (apt-get install wrk).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-32}
command -v wrk > /dev/null || { echo "bench: wrk is not installed (apt-get install wrk)" >&2; exit 1; }

start_server() {  # $1: extension; prints the port
    local log
    log=$(mktemp)
    "$build/quoril-server" --root examples --listen 127.0.0.1:0 --quiet --extension "$1" > "$log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        port=$(grep -o 'http://127.0.0.1:[0-9]*' "$log" | head -1 | cut -d: -f3 || true)
        [ -n "$port" ] && break
        sleep 0.05
    done
    rm -f "$log"
    [ -n "$port" ] || { echo "bench: server did not start" >&2; exit 1; }
}

stop_server() { kill -TERM "$server_pid"; wait "$server_pid" || true; }

rate() {  # $1: URL; prints requests/s
    wrk -t2 -c"$connections" -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

start_server "$build/tests/libquoril_test_extension.so"
ceiling=$(rate "http://127.0.0.1:$port/anything.py")
stop_server
printf '%-28s %10s req/s\n' "server alone (test ext.)" "$ceiling"

start_server "$build/libquoril.so"
for path in hello.py index.py environ.py flask_app.py/; do
    r=$(rate "http://127.0.0.1:$port/$path")
    printf '%-28s %10s req/s  %5.1f%% of the ceiling\n' "$path" "$r" \
        "$(awk -v a="$r" -v b="$ceiling" 'BEGIN {print 100 * a / b}')"
done
stop_server
