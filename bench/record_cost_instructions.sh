#!/usr/bin/env bash
# The session record's cost per 4 KiB message in instructions, which, unlike CPU time, a shared
# machine does not blur: relay_bench's record cases with each agent run under callgrind, once with
# large streams and once with small ones, so that an agent's start-up drops out of the difference.
#   bench/record_cost_instructions.sh [build directory, default build/default]
set -euo pipefail
build=${1:-build/default}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Whole-process instruction totals of the agents of one run, in the order the bench started them.
totals() {
    local mib=$1
    KESTROVA_AGENT_WRAPPER="valgrind --tool=callgrind --callgrind-out-file=$out/$mib-{n}.out" \
        KESTROVA_BENCH_RECORD_ONLY=1 KESTROVA_BENCH_REPEATS=1 KESTROVA_BENCH_STREAM_MIB=$mib \
        "$build/bench/relay_bench" > "$out/$mib.log" 2>&1 || { cat "$out/$mib.log"; exit 1; }
    for n in $(seq 1 10); do
        sed -n 's/^summary: //p' "$out/$mib-$n.out"
    done
}

large_mib=16
small_mib=2
mapfile -t big < <(totals $large_mib)
mapfile -t small < <(totals $small_mib)
# The bench's cases, each as an agent with the record, then one without; engineer->device messages
# carry the stream, device->engineer ones a quarter of it.
names=("engineer->device, control" "engineer->device, control frames" "engineer->device, read-only frames"
       "device->engineer, control, write awaited" "device->engineer, read-only")
stream=$(( (large_mib - small_mib) * 256 )) # 4 KiB messages
messages=($stream $stream $stream $((stream / 4)) $((stream / 4)))
printf 'instructions per 4 KiB message with the session record and without it:\n'
for i in 0 1 2 3 4; do
    awk -v name="${names[i]}" -v with=$(( (big[2*i] - small[2*i]) / messages[i] )) \
        -v without=$(( (big[2*i+1] - small[2*i+1]) / messages[i] )) \
        'BEGIN { printf "  %-42s %7d with, %7d without   %+5.1f%%\n", name, with, without, (with / without - 1) * 100 }'
done
