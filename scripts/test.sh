#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests: the default build's, the same suite built
# with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (asan preset), then each fuzz
# target for 30 seconds on its corpus (its seeds and every past finding).
#   scripts/test.sh                  default, asan and fuzz, as CI runs them
#   scripts/test.sh default|asan     one build's tests only
#   scripts/test.sh fuzz [seconds]   only the fuzz run
set -euo pipefail
cd "$(dirname "$0")/.."
stages=("${1:-all}")
[[ "${stages[0]}" == all ]] && stages=(default asan fuzz)

run_tests() {
  local preset=$1
  scripts/build.sh "$preset"
  ctest --test-dir "build/$preset" --output-on-failure
}

for stage in "${stages[@]}"; do
  echo "==== $stage"
  case "$stage" in
    default) run_tests default ;;
    asan)
      # Leaks fail the run; the only ones let through are Qt's own, each named with its reason.
      # A subshell, so that the fuzz stage after it keeps its own sanitizer settings.
      (
        export ASAN_OPTIONS=detect_leaks=1
        export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan_suppressions.txt:print_suppressions=0"
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        run_tests asan
      ) ;;
    fuzz) scripts/fuzz.sh "${2:-30}" ;;
    *) echo "unknown stage: $stage (default, asan, fuzz or all)" >&2; exit 2 ;;
  esac
done
