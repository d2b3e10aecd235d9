#!/usr/bin/env bash
# Installs what is missing, builds and starts the agent window. Without a display the window runs
# under a virtual one, and a screenshot of it is saved.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default
agent=build/default/host/kestrova-agent

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec "$agent" "$@"
fi

shot="$PWD/build/kestrova-agent-window.png"
rm -f "$shot"
KESTROVA_SCREENSHOT="$shot" xvfb-run -a -s "-screen 0 1280x900x24" "$agent" "$@"
echo "Screenshot of the agent window: $shot"
