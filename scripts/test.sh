#!/usr/bin/env bash
# Installs what is missing (scripts/deps.sh), then builds twice and runs the tests: the default
# build's (gcc), then the same suite in one clang build with AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer (sanitize preset), in which the fuzz targets are
# linked too; then each fuzz target from that build for 30 seconds on its corpus (its seeds and
# every past finding), then the default build's unit tests and each fuzz target once over its
# corpus with the coders' portable paths forced (portable). Each stage's time is printed.
#   scripts/test.sh                      default, sanitize, fuzz and portable, as CI runs them
#   scripts/test.sh default|sanitize     one build's tests only
#   scripts/test.sh fuzz [seconds]       only the fuzz run
#   scripts/test.sh portable             only the portable-path run
set -euo pipefail
cd "$(dirname "$0")/.."
stages=("${1:-all}")
[[ "${stages[0]}" == all ]] && stages=(default sanitize fuzz portable)
scripts/deps.sh

run_tests() {
  local preset=$1
  scripts/build.sh "$preset"
  # One test a core: most of a test's time is spent waiting on sockets, timers and other processes.
  ctest --test-dir "build/$preset" --output-on-failure -j"$(nproc)"
}

# The sandbox carries its data (captured frames, certificates) in itself: it holds no path into the
# checkout, and a copy of it started in a folder outside the checkout gets as far as serving its
# broker, its inverters and both windows. Where no network namespace can be made it says so.
sandbox_runs_anywhere() {
  local binary=build/default/sandbox/kestrova-sandbox
  [[ -x $binary ]] || return 0
  if readelf -p .rodata "$binary" | grep -qF "$PWD/"; then
    echo "kestrova-sandbox holds a path into the checkout ($PWD)" >&2
    return 1
  fi
  local dir status=0
  dir=$(mktemp -d)
  cp "$binary" "$dir/"
  # Its temporary files go into the folder too: the run is ended by a signal, so it leaves them.
  (cd "$dir" && TMPDIR="$dir" QT_QPA_PLATFORM=offscreen exec ./kestrova-sandbox >sandbox.log 2>&1) &
  local outer=$!
  for _ in $(seq 300); do
    grep -qs '^Tunnel port for Modbus' "$dir/sandbox.log" && break
    kill -0 "$outer" 2>/dev/null || break
    sleep 0.1
  done
  # Ending the run inside the namespace lets the outer one clean up after itself.
  pkill -TERM -P "$outer" || true
  wait "$outer" || status=$?
  if grep -qs '^Tunnel port for Modbus' "$dir/sandbox.log"; then
    echo "kestrova-sandbox runs from $dir"
    status=0
  elif [[ $status -eq 3 ]]; then
    echo "kestrova-sandbox not run from outside the checkout: no network namespace here"
    status=0
  else
    cat "$dir/sandbox.log" >&2
    echo "kestrova-sandbox did not start from $dir" >&2
    status=1
  fi
  rm -rf "$dir"
  return $status
}

for stage in "${stages[@]}"; do
  echo "==== $stage"
  stage_start=$SECONDS
  case "$stage" in
    default)
      run_tests default
      sandbox_runs_anywhere ;;
    sanitize)
      # Leaks fail the run; the only ones let through are Qt's own, each named with its reason.
      # A subshell, so that the fuzz stage after it keeps its own sanitizer settings.
      (
        export ASAN_OPTIONS=detect_leaks=1
        export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan_suppressions.txt:print_suppressions=0"
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        run_tests sanitize
      ) ;;
    fuzz) scripts/fuzz.sh "${2:-30}" ;;
    portable)
      # On x86 the portable loops of the base64 coder and of the string walk see only the last few
      # bytes of a text, yet they are all that a build for another processor (the macOS bundle)
      # runs. KESTROVA_PORTABLE_SIMD=1 makes the same binaries take only them: the unit tests, then
      # each fuzz target over its corpus with no fuzzing time.
      (
        export KESTROVA_PORTABLE_SIMD=1
        scripts/build.sh default
        ctest --test-dir build/default --output-on-failure -j"$(nproc)" -L '^unit$'
        FUZZ_RUNS=0 scripts/fuzz.sh 0
      ) ;;
    *) echo "unknown stage: $stage (default, sanitize, fuzz, portable or all)" >&2; exit 2 ;;
  esac
  echo "==== $stage: $((SECONDS - stage_start)) s"
done
echo "==== total: $SECONDS s"
