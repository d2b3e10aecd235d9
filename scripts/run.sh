#!/usr/bin/env bash
# Installs what is missing, builds and starts the agent window. Without a display the window runs
# under a virtual one, and a screenshot of it is saved.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default
agent=build/default/host/kestrova-agent
# The agent checks for an update as its window opens. Run here, it gets an empty network of its own,
# so that check (and anything else) cannot leave the machine.
isolated=(unshare --net --map-root-user --)

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec "${isolated[@]}" "$agent" "$@"
fi

shot="$PWD/build/kestrova-agent-window.png"
rm -f "$shot"
KESTROVA_SCREENSHOT="$shot" "${isolated[@]}" xvfb-run -a -s "-screen 0 1280x900x24" "$agent" "$@"
echo "Screenshot of the agent window: $shot"
