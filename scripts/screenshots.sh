#!/usr/bin/env bash
# Builds, then renders every step, view and dialog of the window into docs/screenshots/ under a
# virtual display. The window talks only to the fake broker and the inverter simulator on
# 127.0.0.1; no real network is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default
out="$PWD/docs/screenshots"
mkdir -p "$out"
QT_QUICK_CONTROLS_STYLE=Material xvfb-run -a -s "-screen 0 1280x1000x24" \
  build/default/tests/kestrova-screenshots "$out"
