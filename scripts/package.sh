#!/usr/bin/env bash
# Builds the Debian package of the last commit: build/deb/kestrova-agent_<version>_<arch>.deb.
#
# CPack's DEB generator makes it from the project's own install rules (program, desktop entry,
# AppStream metainfo, icons, man page, copyright and changelog), so the version and the file list
# live in one place, CMake. The commit is built twice, each time from a fresh copy of it with a
# fresh build tree; the two packages must be the same byte for byte (every date in them is
# SOURCE_DATE_EPOCH, the commit's time). Both builds use one folder; the second runs with ccache off
# (CCACHE_DISABLE=1), so that it compiles everything again instead of taking the first's objects
# from the cache, and only a build that is reproducible gives the same package twice. Then lintian,
# desktop-file-validate and appstreamcli check the package. Uncommitted changes are not in it.
#
# Dependencies: dpkg-shlibdeps gives the libraries; the QML modules, which the window loads at run
# time and no linker sees, are found by starting the built program until its first frame (offscreen,
# without a network) and by qmlimportscanner over the QML files (the views loaded later, which the
# first frame never reaches), and asking dpkg which packages hold them.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
step() { echo "== [$((SECONDS - start)) s] $*"; }

step "Tools"
scripts/deps.sh package

out=$PWD/build/deb
work=$PWD/build/package-work
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

commit=$(git rev-parse HEAD)
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "Note: the work tree has uncommitted changes; the package holds the commit $commit only."
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH

# Debian's flags (hardening, source paths mapped out of the program, -O2); no -g, the program is
# stripped.
# dpkg-buildflags maps the folder it runs in, so it runs in the copy being built.
debian_flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | sed -E 's/(^| )-g( |$)/ /'
}

# The packages that hold the QML modules the program loads, as a Depends list: the files of
# qml_loaded_files and of qml_imported_files.
qml_runtime_packages() {
  { qml_loaded_files "$1" && qml_imported_files "$2"; } \
    | sort -u | xargs dpkg -S | cut -d: -f1 | sort -u | paste -sd, | sed 's/,/, /g'
}

# Every module that a QML file under $1 imports, also through the modules it imports, as the
# qmldir in the system's QML folder. A module without a folder here is an optional one that Qt's
# own modules name (QtQuick.Shapes, the styles of other systems); the program runs without it.
qml_imported_files() {
  /usr/lib/qt6/libexec/qmlimportscanner -rootPath "$1" -importPath "$(qtpaths6 --query QT_INSTALL_QML)" \
    | python3 -c 'import json, sys; print("\n".join(m["path"] + "/qmldir" for m in json.load(sys.stdin) if m.get("path")))'
}

# Every plug-in the dynamic loader opens and every qmldir the QML engine reads from the system's
# QML folder while the program runs to its first frame (some modules' qmldir files are built into
# Qt's libraries, and their plug-ins are what is loaded).
qml_loaded_files() {
  local program=$1 trace=$work/trace
  rm -rf "$trace" "$work/home"
  mkdir -p "$trace" "$work/home"
  # No network inside: the update check at start fails at once and nothing leaves the machine.
  env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" QT_QPA_PLATFORM=offscreen \
    KESTROVA_EXIT_AT_FIRST_FRAME=1 LD_DEBUG=files LD_DEBUG_OUTPUT="$trace/ld" QML_IMPORT_TRACE=1 \
    unshare --net --map-root-user -- "$program" 2>"$trace/stderr" \
    || { cat "$trace/stderr" >&2; echo "The program did not reach its first frame." >&2; return 1; }
  grep -ho 'file=[^ ]*/qt6/qml/[^ ]*\.so' "$trace"/ld.* | sed 's/^file=//'
  grep -o 'loaded "/[^"]*/qt6/qml/[^"]*/qmldir"' "$trace/stderr" | sed 's/^loaded "//; s/"$//'
}

# One build of the commit from a fresh copy; leaves the package in $1. The environment it is
# called with (CCACHE_DISABLE) reaches the compiler.
build_once() {
  local dir=$work/build
  rm -rf "$dir"
  mkdir -p "$dir/src"
  git archive "$commit" | tar -x -C "$dir/src"
  (
    cd "$dir/src"
    CXXFLAGS="$(debian_flags CPPFLAGS) $(debian_flags CXXFLAGS)" LDFLAGS="$(debian_flags LDFLAGS)" \
      cmake --preset package >"$dir/configure.log"
    # qmlcachegen orders parts of the C++ it writes by pointer values, so each run of it writes
    # another file; without address randomisation it writes the same one every time.
    nice setarch "$(uname -m)" --addr-no-randomize cmake --build build/package -j"$(nproc)" >"$dir/build.log" \
      || { tail -n 40 "$dir/build.log"; exit 1; }
    DESTDIR="$dir/stage" cmake --install build/package >/dev/null
    # The SVG image plug-in draws the icons; it is loaded as an image format, not as a QML module,
    # so the trace of qml_runtime_packages does not see it.
    depends="$(qml_runtime_packages "$dir/stage/usr/bin/kestrova-agent" app/qml), libqt6svg6"
    echo "QML modules: $depends"
    cpack --config build/package/CPackConfig.cmake -B "$1" \
      -D "CPACK_DEBIAN_PACKAGE_DEPENDS=$depends" >"$dir/cpack.log" || { cat "$dir/cpack.log"; exit 1; }
  )
}

step "First build of $commit"
build_once "$work/first"
step "Second build, without the compiler cache"
CCACHE_DISABLE=1 build_once "$work/second"

deb=$(cd "$work/first" && ls kestrova-agent_*.deb)
step "Comparing the two builds of $deb"
if ! cmp "$work/first/$deb" "$work/second/$deb"; then
  echo "The two builds differ. Their files:" >&2
  for build in first second; do dpkg-deb -R "$work/$build/$deb" "$work/$build/unpacked"; done
  diff -r "$work/first/unpacked" "$work/second/unpacked" >&2 || true
  exit 1
fi
echo "Identical: $(sha256sum "$work/first/$deb" | cut -d' ' -f1)"
mkdir -p "$out"
rm -f "$out"/kestrova-agent_*.deb
cp "$work/first/$deb" "$out/"
package=$out/$deb

step "lintian"
# Errors and warnings fail; the informational tags are shown too. Lintian asks not to run as root.
as_user=()
[[ $(id -u) -ne 0 ]] || as_user=(runuser -u nobody --)
"${as_user[@]}" lintian --info --display-info --fail-on error,warning "$package"

step "Desktop entry and AppStream metainfo"
dpkg-deb -x "$package" "$work/installed"
desktop-file-validate "$work/installed/usr/share/applications/kestrova-agent.desktop"
appstreamcli validate --pedantic --no-net "$work"/installed/usr/share/metainfo/*.metainfo.xml

step "Done: $package ($(du -k "$package" | cut -f1) KiB)"
dpkg-deb --field "$package" Package Version Architecture Installed-Size Depends
