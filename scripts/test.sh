#!/usr/bin/env bash
# Installs the dependencies, builds wukd twice (RelWithDebInfo and the
# ASan+UBSan preset) and runs every test. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
for preset in default asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# The full suite on the release build; the sanitizer build runs the tests
# that do not need the external peers (labels: see README.md, "Tests, fuzzing
# and benchmarks").
ctest --preset default -j "$jobs"
ctest --preset asan -j "$jobs" -LE 'slow'
