#!/usr/bin/env bash
# Fuzzes one libFuzzer target from its seed corpus for a bounded time: the
# CTest command of every wukd_fuzz target (tools/fuzz/fuzz.cmake).
#
#   run-target.sh BINARY CORPUS ARTIFACTS SEEDS MAX_LEN
#
# FUZZ_SECONDS (default 30) bounds the run; FUZZ_JOBS > 1 fuzzes with that
# many processes (libFuzzer's fork mode). New inputs go into CORPUS, the seeds
# in the tree stay as they are; a crash leaves its input as ARTIFACTS/crash-*
# and the run fails.
set -euo pipefail
bin=$1 corpus=$2 artifacts=$3 seeds=$4 max_len=$5
mkdir -p "$corpus" "$artifacts"
args=(-max_total_time="${FUZZ_SECONDS:-30}" -max_len="$max_len" -timeout=10
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/")
if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then
  args+=(-fork="$FUZZ_JOBS")
fi
exec "$bin" "${args[@]}" "$corpus" "$seeds"
