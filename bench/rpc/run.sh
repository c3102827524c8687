#!/usr/bin/env bash
# Unary GetVersion call rate and latency: the daemon against a minimal grpc++
# server answering the same message, in the same run, with h2load
# (nghttp2-client) at three shapes, clients x concurrent streams per client:
# 1x1, 4x16 and 1x64. Each run measures the daemon and the grpc++ server one
# after the other at each shape; prints calls/s, p50 and p99 latency per run,
# then the medians over the runs and the ratio daemon/grpc++ of calls/s
# (median of the per-run ratios), and the daemon's idle resident memory.
#
#   bench/rpc/run.sh [--runs N] [--calls N] [--wukd PATH] [BUILD_DIR]
#     (defaults: 3 runs, 20000 calls a measurement, BUILD_DIR build/default,
#      the daemon BUILD_DIR/cmd/wukd/wukd)
#
# The daemon runs with a private home (a bind mount over the account's home
# in its own mount namespace, as test/harness does; needs root), so it never
# writes the real ~/.wuk. WUKD_BENCH_BINARY=PATH is the same as --wukd PATH;
# any binary that serves the API on WUKD_ADDRESS will do (such as
# test/apiserver/apiserver_serve).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
runs=3
calls=20000
daemon="${WUKD_BENCH_BINARY:-}"
build="$root/build/default"
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --calls) calls="$2"; shift 2 ;;
    --wukd) daemon="$2"; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) build="$1"; shift ;;
  esac
done
build="$(cd "$build" && pwd)"
daemon="${daemon:-$build/cmd/wukd/wukd}"
daemon="$(cd "$(dirname "$daemon")" && pwd)/$(basename "$daemon")"
reference="$build/bench/rpc/grpcpp_version_server"
for f in "$daemon" "$reference"; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build --preset default)" >&2; exit 1; }
done
command -v h2load >/dev/null || { echo "h2load missing (apt-get install nghttp2-client)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: the daemon gets a private home through unshare -m" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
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
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

echo "== rpc: GetVersion with h2load, daemon beside a grpc++ server"
echo "daemon $daemon"
echo "load at start $(cut -d' ' -f1-3 /proc/loadavg), $runs runs of $calls calls"

# An empty GetVersionRequest in a gRPC frame.
printf '\0\0\0\0\0' >"$work/frame"

mkdir "$work/home"
user_home="$(getent passwd "$(id -un)" | cut -d: -f6)"
dport="$(free_port)"
HOME="$work/home" WUKD_ADDRESS="tcp://127.0.0.1:$dport" \
  unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
  "$work/home" "$user_home" "$daemon" >"$work/daemon.log" 2>&1 &
pids+=($!)
dpid=$!
rport="$(free_port)"
"$reference" "$rport" >"$work/reference.log" 2>&1 &
pids+=($!)
wait_port "$dport"
wait_port "$rport"
sleep 0.5
idle_rss="$(awk '/VmRSS/ {print $2, $3}' "/proc/$dpid/status")"

# measure NAME PORT CLIENTS STREAMS -> "calls/s p50_us p99_us"
measure() {
  local tag="$1-$3x$4" threads=$(($3 < 4 ? $3 : 4))
  local log="$work/$tag.tsv"
  rm -f "$log"
  h2load -n "$calls" -c "$3" -t "$threads" -m "$4" --log-file="$log" \
    -H 'content-type: application/grpc' -H 'te: trailers' -d "$work/frame" \
    "http://127.0.0.1:$2/veltora.wukd.v1alpha1.services.VersionService/GetVersion" \
    >"$work/$tag.out"
  local rate failed lat
  rate="$(awk '/^finished in/ {gsub(",", "", $4); print $4}' "$work/$tag.out")"
  failed="$(awk '/^requests:/ {print $10}' "$work/$tag.out")"
  [ "$failed" = "0" ] || echo "warning: $tag: $failed failed requests" >&2
  # Log columns: start time (us), HTTP status, latency (us).
  lat="$(cut -f3 "$log" | sort -n | awk '{a[NR]=$1} END {
    i50=int(NR*0.50); i99=int(NR*0.99); if (i50<1) i50=1; if (i99<1) i99=1; print a[i50], a[i99]}')"
  echo "$rate $lat"
}

shapes="1x1 4x16 1x64"
# A warm-up at each shape: connections, threads, the daemon's pools.
for shape in $shapes; do
  measure daemon "$dport" "${shape%x*}" "${shape#*x}" >/dev/null
  measure grpcpp "$rport" "${shape%x*}" "${shape#*x}" >/dev/null
done

printf '%-4s %-8s %-6s %12s %10s %10s\n' run server shape calls/s p50_us p99_us
for run in $(seq "$runs"); do
  for shape in $shapes; do
    c="${shape%x*}" m="${shape#*x}"
    read -r d_rate d_p50 d_p99 <<<"$(measure daemon "$dport" "$c" "$m")"
    read -r r_rate r_p50 r_p99 <<<"$(measure grpcpp "$rport" "$c" "$m")"
    printf '%-4s %-8s %-6s %12s %10s %10s\n' "$run" daemon "$shape" "$d_rate" "$d_p50" "$d_p99"
    printf '%-4s %-8s %-6s %12s %10s %10s\n' "$run" grpc++ "$shape" "$r_rate" "$r_p50" "$r_p99"
    echo "$shape $d_rate $d_p50 $d_p99 $r_rate $r_p50 $r_p99" >>"$work/results"
  done
done

echo "medians of $runs runs:"
summary=()
printf '%-6s %14s %14s %10s %10s %10s %10s %14s\n' shape daemon_calls/s grpc++_calls/s \
  d_p50_us d_p99_us g_p50_us g_p99_us "daemon/grpc++"
for shape in $shapes; do
  col() { awk -v s="$shape" -v c="$1" '$1 == s {print $c}' "$work/results" | median; }
  ratio="$(awk -v s="$shape" '$1 == s {print $2 / $5}' "$work/results" | median)"
  printf '%-6s %14.0f %14.0f %10.0f %10.0f %10.0f %10.0f %14.2f\n' "$shape" "$(col 2)" "$(col 5)" \
    "$(col 3)" "$(col 4)" "$(col 6)" "$(col 7)" "$ratio"
  summary+=("$(printf '"%s":{"daemon_rate":%s,"grpcpp_rate":%s,"ratio":%s}' "$shape" "$(col 2)" \
    "$(col 5)" "$ratio")")
done
(IFS=,; echo "JSON {\"rpc\":{${summary[*]}}}")
echo "target: daemon/grpc++ calls/s >= 1.3 at 1x1 and 4x16"
echo "daemon idle RSS: $idle_rss"
echo "load at end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "reproduce: $0 --runs $runs --calls $calls --wukd $daemon $build"
