#!/usr/bin/env bash
# Configures and builds one preset (default unless given) on every core. The packages it needs come
# from scripts/deps.sh, which scripts/test.sh and scripts/run.sh run first.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
