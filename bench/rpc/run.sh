#!/usr/bin/env bash
# Unary GetVersion call rate and latency: the daemon's API server stack
# against a minimal grpc++ server answering the same message, in one run, with
# h2load (nghttp2-client) over one HTTP/2 connection at 1 and 64 concurrent
# streams. Prints calls/s, p50 and p99 latency, the ratio daemon/grpc++, and
# the daemon's idle resident memory.
#
#   bench/rpc/run.sh [BUILD_DIR] [CALLS]      (defaults: build/default, 20000)
#
# The daemon side is the test server test/apiserver/apiserver_serve (the real
# handler stack and run loop) unless WUKD_BENCH_BINARY names another binary
# that takes WUKD_ADDRESS, such as cmd/wukd/wukd.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/default}"
calls="${2:-20000}"
daemon="${WUKD_BENCH_BINARY:-$build/test/apiserver/apiserver_serve}"
reference="$build/bench/rpc/grpcpp_version_server"
for f in "$daemon" "$reference"; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build --preset default)" >&2; exit 1; }
done
command -v h2load >/dev/null || { echo "h2load missing (apt-get install nghttp2-client)" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  exit 1
}

# An empty GetVersionRequest in a gRPC frame.
printf '\0\0\0\0\0' >"$work/frame"

dport="$(free_port)"
WUKD_ADDRESS="tcp://127.0.0.1:$dport" "$daemon" >"$work/daemon.log" 2>&1 &
pids+=($!)
dpid=$!
rport="$(free_port)"
"$reference" "$rport" >"$work/reference.log" 2>&1 &
pids+=($!)
wait_port "$dport"
wait_port "$rport"
sleep 0.5
idle_rss="$(awk '/VmRSS/ {print $2, $3}' "/proc/$dpid/status")"

# run NAME PORT STREAMS -> "calls/s p50_us p99_us"
run() {
  local log="$work/$1-$3.tsv"
  h2load -n "$calls" -c 1 -m "$3" --log-file="$log" \
    -H 'content-type: application/grpc' -H 'te: trailers' -d "$work/frame" \
    "http://127.0.0.1:$2/veltora.wukd.v1alpha1.services.VersionService/GetVersion" \
    >"$work/$1-$3.out"
  local rate
  rate="$(awk '/^finished in/ {gsub(",", "", $4); print $4}' "$work/$1-$3.out")"
  # Log columns: start time (us), HTTP status, latency (us).
  local lat
  lat="$(cut -f3 "$log" | sort -n | awk '{a[NR]=$1} END {
    p50=a[int(NR*0.50)>0?int(NR*0.50):1]; p99=a[int(NR*0.99)>0?int(NR*0.99):1]; print p50, p99}')"
  local failed
  failed="$(awk '/^requests:/ {print $10}' "$work/$1-$3.out")"
  [ "$failed" = "0" ] || echo "warning: $1 at $3 streams: $failed failed requests" >&2
  echo "$rate $lat"
}

printf '%-8s %-8s %12s %10s %10s\n' server streams calls/s p50_us p99_us
for m in 1 64; do
  read -r d_rate d_p50 d_p99 <<<"$(run daemon "$dport" "$m")"
  read -r r_rate r_p50 r_p99 <<<"$(run grpcpp "$rport" "$m")"
  printf '%-8s %-8s %12s %10s %10s\n' daemon "$m" "$d_rate" "$d_p50" "$d_p99"
  printf '%-8s %-8s %12s %10s %10s\n' grpc++ "$m" "$r_rate" "$r_p50" "$r_p99"
  awk -v d="$d_rate" -v r="$r_rate" -v m="$m" \
    'BEGIN {printf "ratio daemon/grpc++ calls/s at %s streams: %.2f\n", m, d / r}'
done
echo "daemon idle RSS: $idle_rss"
echo "reproduce: $0 $build $calls"
