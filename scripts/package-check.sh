#!/usr/bin/env bash
# Checks the Debian package on a machine that has never built the agent: a clean Debian 12 root
# made by mmdebstrap from this machine's Debian package sources. Inside it:
#   1. apt-get install ./kestrova-agent_*.deb, which must pull every dependency by itself;
#   2. kestrova-agent --version, then the agent offscreen until its first frame: no QML error, no
#      missing plug-in, no other message at all;
#   3. the desktop entry, the metainfo, the icons and the man page where the desktop looks for them;
#   4. apt-get purge --autoremove: none of the package's files is left, and the root holds the same
#      files as before the install (the package manager's records, caches and logs aside);
#   5. the tools that read the accessibility tree (a virtual display, a session bus, the AT-SPI bus,
#      pyatspi, xdotool) and the package again, then, as the customer, the program's window in the
#      tree with its controls named (tests/e2e/screen_reader_walk.py --agent). Only after the purge
#      check: installed earlier, the tools would pull dependencies that the package may lack and
#      would stay behind as files the purge did not remove.
# The agent runs in a network namespace of its own, with no interface but a loopback that is down:
# its update check at start fails at once and nothing leaves the machine. Only apt reaches the
# network, to Debian's package registry. mmdebstrap makes the root in a temporary folder and
# removes it when done, also when interrupted; the host's own package database is never touched.
#
#   scripts/package-check.sh [package.deb]    default: build/deb/kestrova-agent_*.deb, built first if missing
set -euo pipefail
# The checks inside the root run in a second process of this script: both count from one start.
export KESTROVA_CHECK_START=${KESTROVA_CHECK_START:-$(date +%s)}
step() { echo "== [$(($(date +%s) - KESTROVA_CHECK_START)) s] $*"; }

# --in-root ROOT DEB: the checks, run by mmdebstrap as its customize hook on the finished root.
if [[ "${1:-}" == --in-root ]]; then
  root=$2
  deb=$3
  in_root() { chroot "$root" "$@"; }
  # What the root holds, without the package manager's own records and caches, logs, and the
  # test user's home (the user's own data, which a purge leaves alone).
  list_files() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
      -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
      -o -path ./home/customer \) -prune -o -print | sort)
  }

  # The customer's account, as on a desktop: the session bus that the accessibility check starts
  # refuses a user that the system does not know.
  echo "customer:x:1000:1000:Customer:/home/customer:/bin/sh" >>"$root/etc/passwd"
  echo "customer:x:1000:" >>"$root/etc/group"
  mkdir -p "$root/home/customer"
  chown 1000:1000 "$root/home/customer"
  list_files >"$root/tmp/before-install"
  step "1. apt-get install ./$(basename "$deb")"
  cp "$deb" "$root/tmp/"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "./tmp/$(basename "$deb")" >"$root/tmp/install.log" 2>&1 || { cat "$root/tmp/install.log"; exit 1; }
  echo "$(grep -c '^Setting up ' "$root/tmp/install.log") packages set up"

  step "2. kestrova-agent --version, and the window until its first frame (offscreen, no network)"
  # A customer's session as the desktop starts it: a runtime folder of its own.
  mkdir -p "$root/run/user/1000"
  chown 1000:1000 "$root/run/user/1000"
  chmod 700 "$root/run/user/1000"
  as_customer=(unshare --net -- chroot --userspec=1000:1000 "$root"
    env -i HOME=/home/customer XDG_RUNTIME_DIR=/run/user/1000 PATH=/usr/bin:/bin LANG=C.UTF-8)
  "${as_customer[@]}" kestrova-agent --version
  status=0
  "${as_customer[@]}" QT_QPA_PLATFORM=offscreen KESTROVA_EXIT_AT_FIRST_FRAME=1 \
    timeout 120 kestrova-agent >"$root/tmp/agent.log" 2>&1 || status=$?
  if [[ $status -ne 0 || -s "$root/tmp/agent.log" ]]; then
    cat "$root/tmp/agent.log"
    echo "FAILED: the agent ended with $status and the messages above (a first frame, no message, was expected)"
    exit 1
  fi
  echo "First frame shown, no message"

  step "3. Desktop entry, metainfo, icons and man page"
  for file in /usr/share/applications/kestrova-agent.desktop /usr/share/metainfo/example.kestrova.agent.metainfo.xml \
      /usr/share/icons/hicolor/scalable/apps/kestrova-agent.svg /usr/share/icons/hicolor/48x48/apps/kestrova-agent.png \
      /usr/share/icons/hicolor/128x128/apps/kestrova-agent.png /usr/share/icons/hicolor/256x256/apps/kestrova-agent.png \
      /usr/share/man/man1/kestrova-agent.1.gz; do
    [[ -s "$root$file" ]] || { echo "FAILED: $file is missing"; exit 1; }
    echo "$file"
  done

  step "4. apt-get purge, and nothing left"
  in_root dpkg -L kestrova-agent >"$root/tmp/package-files"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q --autoremove kestrova-agent \
    >"$root/tmp/purge.log" 2>&1 || { cat "$root/tmp/purge.log"; exit 1; }
  echo "$(grep -c '^Removing ' "$root/tmp/purge.log") packages removed and purged"
  rm -rf "$root/run/user/1000"
  left=0
  while read -r file; do
    if [[ -f "$root$file" || -L "$root$file" ]]; then echo "left: $file"; left=1; fi
  done <"$root/tmp/package-files"
  list_files >"$root/tmp/after-purge"
  if ! diff "$root/tmp/before-install" "$root/tmp/after-purge"; then
    echo "FAILED: the root differs from the fresh root as shown above ('>' is a file left behind)"
    left=1
  fi
  [[ $left -eq 0 ]] || exit 1
  echo "The root holds the same files as before the install; the customer's own data stays in /home/customer"

  step "5. The window in the accessibility tree, as a screen reader reads it (virtual display, no network)"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    xvfb dbus-daemon at-spi2-core python3-pyatspi xdotool "./tmp/$(basename "$deb")" \
    >"$root/tmp/install-tree.log" 2>&1 || { cat "$root/tmp/install-tree.log"; exit 1; }
  echo "$(grep -c '^Setting up ' "$root/tmp/install-tree.log") packages set up"
  cp "$(dirname "$0")/../tests/e2e/screen_reader_walk.py" "$root/tmp/"
  mkdir -p "$root/run/user/1000"
  chown 1000:1000 "$root/run/user/1000"
  chmod 700 "$root/run/user/1000"
  # The namespace without a network is made out here: in the root no user namespace may be made,
  # and the walk starts the program as it is where it finds only a loopback. A skip (77) fails too.
  "${as_customer[@]}" python3 /tmp/screen_reader_walk.py --agent /usr/bin/kestrova-agent \
    || { echo "FAILED: the installed program's window is not as a screen reader needs it (exit $?)"; exit 1; }
  exit 0
fi

cd "$(dirname "$0")/.."
step "Tools"
scripts/deps.sh package
deb=${1:-}
if [[ -z "$deb" ]]; then
  [[ -n $(compgen -G 'build/deb/kestrova-agent_*.deb') ]] || scripts/package.sh
  deb=$(compgen -G 'build/deb/kestrova-agent_*.deb' | head -n 1)
fi
deb=$(realpath "$deb")

# This machine's Debian package sources, as apt here uses them (scripts/deps.sh installs from them).
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f "$file" ]] && grep -qE '^[[:space:]]*(deb|Types:)' "$file" && sources+=("$file")
done
[[ ${#sources[@]} -gt 0 ]] || { echo "No apt sources found on this machine" >&2; exit 1; }

step "Clean Debian 12 root (mmdebstrap, variant apt), then the checks inside it"
# The target /dev/null: mmdebstrap keeps the root in a temporary folder that it removes at the end,
# also on an error or an interrupt, and hands nothing out.
mmdebstrap --quiet --mode=root --variant=apt \
  --customize-hook="$(realpath "$0") --in-root \"\$1\" $deb" \
  bookworm /dev/null "${sources[@]}"
step "Passed: $(basename "$deb") installs, runs, integrates with the desktop, purges cleanly and reaches screen readers on a clean Debian 12"
