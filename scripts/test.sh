#!/usr/bin/env bash
# Installs the dependencies, builds wukd twice (RelWithDebInfo and the
# ASan+UBSan preset) and runs every test, then builds the fuzz targets and
# fuzzes each briefly. Exits non-zero when any test or fuzz target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Both builds treat warnings as errors, so a warning cannot land unnoticed.
for preset in default asan; do
  cmake --preset "$preset" -DWUKD_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# The full suite on the release build; the sanitizer build runs the tests
# that do not need the external peers (labels: README.md, "Tests, fuzzing and
# benchmarks").
ctest --preset default -j "$jobs"
ctest --preset asan -j "$jobs" -LE 'slow'

# The libFuzzer targets (clang-14, ASan + UBSan), each fuzzing for 30 seconds
# from its seed corpus: a target that no longer builds or that crashes fails.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
FUZZ_SECONDS=30 ctest --preset fuzz -j "$jobs" --timeout 300
