#!/usr/bin/env bash
# The session record's cost per 4 KiB message in instructions, which, unlike CPU time, a shared
# machine does not blur: relay_bench's record cases with each agent run under callgrind, once with
# 16 MiB streams and once with 2 MiB, so that an agent's start-up drops out of the difference.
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

mapfile -t big < <(totals 16)
mapfile -t small < <(totals 2)
# The bench's cases, each as an agent with the record, then one without; engineer->device messages
# carry the stream, device->engineer ones a quarter of it.
names=("engineer->device, control" "engineer->device, control frames" "engineer->device, read-only frames"
       "device->engineer, control, write awaited" "device->engineer, read-only")
messages=(3584 3584 3584 896 896) # (16 MiB - 2 MiB) / 4 KiB, and a quarter of it
printf 'instructions per 4 KiB message with the session record and without it:\n'
for i in 0 1 2 3 4; do
    awk -v name="${names[i]}" -v with=$(( (big[2*i] - small[2*i]) / messages[i] )) \
        -v without=$(( (big[2*i+1] - small[2*i+1]) / messages[i] )) \
        'BEGIN { printf "  %-42s %7d with, %7d without   %+5.1f%%\n", name, with, without, (with / without - 1) * 100 }'
done
