#!/usr/bin/env bash
# Installs what is missing, builds and starts the sandbox: the agent, a local broker on 127.0.0.1,
# two simulated inverters and the engineer console. The sandbox runs inside a private network
# namespace that holds only a simulated home network (the agent at 192.168.77.10, inverters at .20
# and .21, every other host silent), so "Scan for devices" finds exactly the two inverters and
# nothing leaves the machine; where no namespace can be made it says why and stops.
# With a display both windows show. Without one the scripted session (scan ... end session) runs
# under a virtual display and leaves a screenshot of each step in build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh default
sandbox=build/default/sandbox/kestrova-sandbox
unavailable=3

run() {
  local status=0
  "$@" || status=$?
  if [[ $status -eq $unavailable ]]; then
    echo "Stopped: the sandbox runs only inside a private network namespace (the reason is above)." >&2
  fi
  return $status
}

# A network namespace has its own abstract sockets, so an X server is reached through its socket
# file in /tmp/.X11-unix, and a display over TCP (ssh -X) not at all; Wayland's socket is a file.
display_reachable() {
  [[ -n "${WAYLAND_DISPLAY:-}" ]] && return 0
  [[ "${DISPLAY:-}" =~ ^(unix)?:([0-9]+) ]] && [[ -S "/tmp/.X11-unix/X${BASH_REMATCH[2]}" ]]
}

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  if display_reachable; then
    run "$sandbox" "$@"
    exit $?
  fi
  echo "The display $DISPLAY cannot be reached from inside a network namespace; running headless instead."
fi

out="$PWD/build/demo"
rm -rf "$out"
mkdir -p "$out"
status=0
run xvfb-run -a -s "-screen 0 2400x1000x24" "$sandbox" --scripted "$out" "$@" || status=$?
echo "Screenshots of each step of the scripted session: $out"
exit $status
