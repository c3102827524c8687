#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang-14, ASan + UBSan) and
# fuzzes them for a bounded time, each from its seed corpus in the tree, all
# at once.
#
#   scripts/fuzz.sh                          # every target for 60 seconds
#   scripts/fuzz.sh 1200 config_fuzz         # one target for 20 minutes
#   FUZZ_JOBS=4 scripts/fuzz.sh 600 http_fuzz  # four processes for that target
#   scripts/fuzz.sh list                     # the targets
#
# Corpora grow under build/fuzz/corpus/NAME. A crash leaves its input as
# build/fuzz/artifacts/NAME/crash-* and makes the script fail; replay it by
# running the target's binary (build/fuzz/.../NAME) on that file.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${BUILD_JOBS:-6}"
if [ "${1:-}" = list ]; then
  ctest --preset fuzz -N | sed -n 's/^ *Test *#[0-9]*: fuzz_//p'
  exit 0
fi

seconds="${1:-60}"
shift || true
filter=.
if [ $# -gt 0 ]; then
  filter="^fuzz_($(IFS='|'; echo "$*"))\$"
fi
FUZZ_SECONDS="$seconds" ctest --preset fuzz -R "$filter" -j "$(nproc)" \
  --timeout $((seconds * 2 + 120))
