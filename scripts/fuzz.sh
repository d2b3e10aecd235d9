#!/usr/bin/env bash
# Builds the libFuzzer targets (in the sanitize preset's tree, which the sanitizer tests share) and
# runs each one on its corpus, at the lowest priority (a long run shares the machine with builds):
#   scripts/fuzz.sh [seconds] [target...]        each target for `seconds` (default 30)
#   FUZZ_RUNS=N scripts/fuzz.sh 0 [target...]    each target for N executions instead
# Targets are the names of fuzz/<name>_fuzz.cpp; all of them when none is named. Inputs found on
# the way go to a scratch directory, so the kept corpus stays small; an input that breaks a target
# is saved under build/sanitize/findings/ and the script fails. The packages it needs come from
# scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true

cmake --preset sanitize >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

# AddressSanitizer keeps the call stack of every allocation. A long run slowed from 4,000 executions
# a second to 500, and grew to a gigabyte, as that store filled (perf: 45% of its time there), most
# likely because the fast unwinder follows frame pointers into Qt, which is built without them, so
# deeper frames are stray values and every stack looks new. Two frames (the allocator and its
# caller) are always exact, and kept the run steady; detection is unchanged.
# For a finding's full allocation stack, run with ASAN_OPTIONS set, even to nothing.
export ASAN_OPTIONS="${ASAN_OPTIONS-malloc_context_size=2}"

findings=build/sanitize/findings
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings"
limit=(-max_total_time="$seconds")
label="$seconds s"
if [[ -n "${FUZZ_RUNS:-}" ]]; then
  limit=(-runs="$FUZZ_RUNS")
  label="$FUZZ_RUNS runs"
fi

# One target's run; its log holds libFuzzer's output, and its last lines are printed after it.
fuzz_target() {
  local target=$1
  mkdir -p "$scratch/$target"
  local log="$findings/$target.log"
  # A target's dictionary (fuzz/<target>.dict), when it has one, gives the mutator its tokens.
  local dictionary=()
  [[ -f "fuzz/$target.dict" ]] && dictionary=(-dict="fuzz/$target.dict")
  # -timeout: one input taking a minute is a hang. The limit is wall time, and a low-priority run on
  # a busy machine was once starved for 15 s on an input that takes milliseconds. The seeds and past
  # findings are read first.
  if ! nice -n 19 "build/sanitize/fuzz/${target}_fuzz" "$scratch/$target" "fuzz/corpus/$target" \
      "${dictionary[@]}" "${limit[@]}" -timeout=60 -print_final_stats=1 -artifact_prefix="$findings/$target-" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "FAILED: $target (input saved under $findings/, log $log)"
    return 1
  fi
  echo "== $target ($label): $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
  grep -E '^stat::number_of_executed_units' "$log" || true
}

# The targets run side by side, one a core: each still gets its whole time on a core of its own.
jobs=$(nproc)
failed=0
running=0
for target in "${targets[@]}"; do
  if [[ $running -ge $jobs ]]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_target "$target" &
  running=$((running + 1))
done
while [[ $running -gt 0 ]]; do
  wait -n || failed=1
  running=$((running - 1))
done
[[ $failed -eq 0 ]] || { echo "FAILED: a fuzz target found an input that breaks it (above)"; exit 1; }
