#!/usr/bin/env bash
# Every figure of the performance table in one go, for the wukd and wukctl of
# one build: the digest (warm and cold), the poll latency under load, the CPU
# and wall time of a 1 GiB upload phase, GetVersion with h2load and the scale
# curves, each beside its anchor measured in the same run; then the table
# (bench/perf/table.py) from their logs.
#
#   bench/perf/run_all.sh [--runs N] [--tools BUILD] [--logs DIR] [--only a,b] BINARY_DIR
#
# BINARY_DIR is the build whose cmd/wukd/wukd and cmd/wukctl/wukctl are
# measured (an old main's build works: nothing else is taken from it). The
# tools (api_probe, grpcpp_version_server, the fake platform's packages) come
# from --tools, default this tree's build/default. One gateway serves all the
# benchmarks and is stopped at the end. --only picks benchmarks among
# digest, poll, upload, rpc, scale. Logs (one per benchmark) go to --logs,
# default a new /tmp/wukd-perf.XXXXXX; compare two builds with
#   bench/perf/table.py LOGS_BEFORE LOGS_AFTER
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
runs=3
tools="$root/build/default"
logs=""
only="digest,poll,upload,rpc,scale"
bin=""
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --tools) tools="$2"; shift 2 ;;
    --logs) logs="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) bin="$1"; shift ;;
  esac
done
[[ -n "$bin" ]] || { sed -n '2,19p' "$0" >&2; exit 2; }
bin="$(cd "$bin" && pwd)"
tools="$(cd "$tools" && pwd)"
wukd="$bin/cmd/wukd/wukd"
wukctl="$bin/cmd/wukctl/wukctl"
logs="${logs:-$(mktemp -d /tmp/wukd-perf.XXXXXX)}"
mkdir -p "$logs"
common=(--build "$tools" --wukd "$wukd" --wukctl "$wukctl" --runs "$runs" --json)

started=""
cleanup() {
  [[ -n "$started" ]] && "$root/scripts/s3-gateway-stop.sh" "$started" >/dev/null 2>&1 || true
}
trap cleanup EXIT
if [[ -z "${S3GW_ENV:-}" && "$only" != "digest" && "$only" != "rpc" ]]; then
  # Room for the sixteen 256 MiB uploads of the scale curves at once.
  gw="$(mktemp -d /tmp/wukd-perf-gw.XXXXXX)"
  S3GW_MEMSTORE_BYTES=$((5632 << 20)) "$root/scripts/s3-gateway-start.sh" "$gw" >/dev/null
  started="$gw"
  export S3GW_ENV="$gw/env"
fi

{
  echo "wukd $wukd ($(git -C "$bin/../.." rev-parse --short HEAD 2>/dev/null || echo '?'))"
  echo "tools $tools; $runs runs; $(nproc) CPUs; load at start $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$logs/header.txt"

run() {
  local name="$1"
  shift
  [[ ",$only," == *",$name,"* ]] || return 0
  echo "-- $name: $*" >&2
  "$@" 2>&1 | tee "$logs/$name.log"
}
run digest python3 "$root/bench/perf/digest.py" "${common[@]}"
run poll python3 "$root/bench/e2e/progress_latency.py" "${common[@]}"
run upload python3 "$root/bench/perf/upload_cpu.py" "${common[@]}"
run rpc bash "$root/bench/rpc/run.sh" --runs "$runs" --wukd "$wukd" "$tools"
run scale python3 "$root/bench/perf/scale.py" "${common[@]}"

echo "load at end $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$logs/header.txt"
echo
python3 "$root/bench/perf/table.py" "$logs" | tee "$logs/table.md"
echo "logs: $logs"
echo "reproduce: $0 --runs $runs --tools $tools --only $only $bin"
