#!/usr/bin/env bash
# A 256 MiB multipart upload (16 MiB parts, four at a time, one client) to
# the test gateway at 20 MiB/s, beside the same upload without a limit.
# Target: the limited upload takes 12.8 s (256 MiB / 20 MiB/s) within 10%.
# Prints the median of RUNS runs of each (default 3) and the evenness of the
# limited flow (see rate_limit_main.cc).
#
#   bench/s3/rate_limit.sh [BUILD_DIR] [RUNS]
# Uses a running gateway when S3GW_ENV names its env file, else starts one.
set -euo pipefail
build="${1:-build/default}"
runs="${2:-3}"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/wukd-rate-bench.XXXXXX)"
started=""
cleanup() {
  [[ -n "$started" ]] && "$src/scripts/s3-gateway-stop.sh" "$work/gw" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -z "${S3GW_ENV:-}" ]]; then
  "$src/scripts/s3-gateway-start.sh" "$work/gw" >/dev/null
  started=1
  S3GW_ENV="$work/gw/env"
fi
set -a
. "$S3GW_ENV"
set +a
export SSL_CERT_FILE="$S3GW_CA_FILE"
bucket="ratebench$$"
"$src/lib/s3/testdata/s3check.py" "$S3GW_ENV" mb "$bucket"

file="$work/256m.bin"
head -c 268435456 /dev/urandom >"$file"
limit=20971520
bin="$build/bench/s3/s3_bench_rate_limit"

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
gc() { radosgw-admin -c "$(dirname "$S3GW_ENV")/ceph.conf" gc process --include-all >/dev/null 2>&1 || true; }

: >"$work/limited" ; : >"$work/unlimited"
for i in $(seq "$runs"); do
  "$bin" "$file" "$bucket" "limited-$i" "$limit" >"$work/out"
  cat "$work/out" >&2
  awk '$1 == "seconds" { s = $2 } $1 == "smoothness" { print s, $3, $5, $7 }' "$work/out" >>"$work/limited"
  gc
  "$bin" "$file" "$bucket" "unlimited-$i" 0 | awk '$1 == "seconds" { print $2 }' >>"$work/unlimited"
  gc
done

lim_s=$(cut -d' ' -f1 "$work/limited" | median)
lag=$(cut -d' ' -f2 "$work/limited" | median)
slow=$(cut -d' ' -f3 "$work/limited" | median)
fast=$(cut -d' ' -f4 "$work/limited" | median)
unl_s=$(median <"$work/unlimited")
printf '%-34s %10s\n' "256 MiB, 16 MiB parts, 4 at once" "seconds (median of $runs)"
printf '%-34s %10.2f\n' "limit 20 MiB/s" "$lim_s"
printf '%-34s %10.2f\n' "expected at 20 MiB/s" 12.80
printf '%-34s %10.2f\n' "no limit" "$unl_s"
printf 'limited/expected %.3f (target 0.9 .. 1.1); limited flow: largest lag %.1f ms, slowest second %.2f MiB, fastest second %.2f MiB\n' \
  "$(echo "$lim_s/12.8" | bc -l)" "$lag" "$slow" "$fast"
echo "reproduce: $0 $build $runs"
