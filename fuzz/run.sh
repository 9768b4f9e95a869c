#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for a while, in parallel, each from the committed
# corpus plus what earlier runs found (kept in the build folder). Crashes and their inputs stay in
# the build folder; the script fails when a target found one.
#   fuzz/run.sh <build folder> <seconds per target> [jobs]
set -uo pipefail
build=$1
seconds=$2
jobs=${3:-2}
source_dir=$(cd "$(dirname "$0")" && pwd)
targets=(version pattern_list path_normalization memory_io json_node utf storage_copy signed_index)

run_one() {
    local t=$1
    local work="$build/corpus/$t"
    mkdir -p "$work" "$build/artifacts/$t"
    if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t/" "$work" "$source_dir/corpus/$t" > "$build/fuzz_$t.log" 2>&1; then
        echo "fuzz_$t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz_$t.log" | grep -o '[0-9]*$') runs, no finding"
    else
        echo "fuzz_$t: FINDING, see $build/fuzz_$t.log and $build/artifacts/$t/"
        tail -30 "$build/fuzz_$t.log"
        return 1
    fi
}

failed=0
running=0
for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit "$failed"
