#!/usr/bin/env bash
# Digest speed of CalSha256AndSize in-process against `openssl dgst -sha256`
# on the same file in the page cache, medians of RUNS runs (default 5). The
# daemon's figure through its API is bench/perf/digest.py.
#
#   [RUNS=5] bench/engine/sha256.sh [BUILD_DIR] [FILE]    (default: build/default, a new 1 GiB file)
set -euo pipefail
build="${1:-build/default}"
bin="$build/bench/engine/engine_bench_sha"
file="${2:-}"
runs="${RUNS:-5}"
if [[ -z "$file" ]]; then
  file="$(mktemp /tmp/wukd-sha-bench.XXXXXX)"
  trap 'rm -f "$file"' EXIT
  head -c 1073741824 /dev/urandom >"$file"
fi
cat "$file" >/dev/null  # into the page cache

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
ours=$(for _ in $(seq $runs); do "$bin" "$file" | awk '{print $2}'; done | median)
theirs=$(for _ in $(seq $runs); do
  s=$(date +%s.%N); openssl dgst -sha256 "$file" >/dev/null; e=$(date +%s.%N)
  echo "$e - $s" | bc -l
done | median)
[[ "$("$bin" "$file" | awk '{print $6}')" == "$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)" ]] ||
  { echo "digests differ" >&2; exit 1; }
size=$(stat -c %s "$file")
printf 'file %s bytes %d, median of %d\n' "$file" "$size" "$runs"
printf 'CalSha256AndSize   %.3f s  %.0f MiB/s\n' "$ours" "$(echo "$size/1048576/$ours" | bc -l)"
printf 'openssl dgst       %.3f s  %.0f MiB/s\n' "$theirs" "$(echo "$size/1048576/$theirs" | bc -l)"
printf 'ratio (openssl/ours) %.3f (target >= 0.95)\n' "$(echo "$theirs/$ours" | bc -l)"
echo "reproduce: RUNS=$runs $0 $build $file"
