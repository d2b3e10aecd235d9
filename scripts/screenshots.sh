#!/usr/bin/env bash
# Builds, then renders every step, view and dialog of the window into docs/screenshots/ under a
# virtual display, and overview.png with all of them on one sheet. The window talks only to the
# fake broker and the inverter simulator on 127.0.0.1; no real network is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh default
out="$PWD/docs/screenshots"
mkdir -p "$out"
rm -f "$out"/scale2-*.png
# A few states at a scale factor of 2 first: the run at 1 then puts them on overview.png with the rest.
QT_QUICK_CONTROLS_STYLE=Material xvfb-run -a -s "-screen 0 2400x2000x24" \
  build/default/tests/kestrova-screenshots --scale-factor 2 "$out"
QT_QUICK_CONTROLS_STYLE=Material xvfb-run -a -s "-screen 0 1280x1000x24" \
  build/default/tests/kestrova-screenshots "$out"
