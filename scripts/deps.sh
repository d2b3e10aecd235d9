#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzz targets and the window need; quiet
# when all are there.
#   scripts/deps.sh            what building and testing need
#   scripts/deps.sh package    that, and the tools of the Debian package's build and clean-machine check
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-websockets-dev qt6-declarative-dev
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml-workerscript
  libqt6svg6
  qcoro-qt6-dev libsodium-dev nlohmann-json3-dev libbenchmark-dev libgl-dev
  xvfb xauth iproute2 socat mbpoll
  dbus-daemon at-spi2-core python3-pyatspi xdotool
  clang libclang-rt-14-dev llvm
)
if [[ "${1:-}" == package ]]; then
  packages+=(dpkg-dev help2man lintian desktop-file-utils appstream mmdebstrap util-linux xz-utils)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
