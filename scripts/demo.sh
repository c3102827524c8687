#!/usr/bin/env bash
# The main job on a fresh machine: install, build, and run wukd's upload end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo "wukd built: build/default/cmd/wukd/wukd"
