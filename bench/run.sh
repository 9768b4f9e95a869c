#!/usr/bin/env bash
# Runs every group of performance figures of vq and prints each figure with its ratio, its target
# and PASS or MISS, then all figures again as one table. The figures are ratios taken side by side
# in one run (a shared machine's absolute times mean little), so this is a report: it exits 0
# whatever the figures say, and non-zero only when a group cannot run.
#
#   VQ_BENCH                 the vq_bench program (default: build/release/bench/vq_bench)
#   VQ_BENCH_GROUPS          groups to run (default: micro storage stop download progress resume winhttp)
#   VQ_BENCH_DIR             folder for the store files and downloads (default: the temp folder)
#   VQ_BENCH_DOWNLOAD_SIZE   body of the large download, k/M/G suffixes (default: 1G)
#   VQ_BENCH_RESUME_SIZE     body of the download killed at 90% and resumed (default: 256M)
#   VQ_BENCH_DOWNLOAD_ROUNDS, VQ_BENCH_PROGRESS_ROUNDS, VQ_BENCH_WINHTTP_ROUNDS, VQ_BENCH_STORAGE_ROUNDS,
#   VQ_BENCH_STOP_RUNS, VQ_BENCH_RESUME_ROUNDS
# The group zelhost-exe (in the default list when build/windows holds zelhost.exe) is zelhost.exe's
# peak memory under Wine (bench/zelhost_exe_memory.py, against build/dev's zelhost serve).
# Arguments are passed to the micro group (Google Benchmark flags, e.g. --benchmark_filter=Node).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VQ_BENCH:-$root/build/release/bench/vq_bench}
default_groups="micro storage stop download progress resume winhttp"
[ -f "$root/build/windows/host/zelhost.exe" ] && default_groups="$default_groups zelhost-exe"
groups=${VQ_BENCH_GROUPS:-$default_groups}

if [ ! -x "$bench" ]; then
    echo "run.sh: $bench is missing; build it with: cmake --preset release && cmake --build --preset release --target vq_bench" >&2
    exit 1
fi
command -v curl >/dev/null || echo "run.sh: no curl command line: the download group will fail" >&2

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
for group in $groups; do
    echo "== $group"
    if [ "$group" = zelhost-exe ]; then
        windows=$root/build/windows
        python3 "$root/bench/zelhost_exe_memory.py" --serve "$root/build/dev/host/zelhost" \
            --exe "$windows/host/zelhost.exe" --library "$windows/vq.dll" --wine wine \
            --prefix "$windows/wineprefix" ${VQ_BENCH_DIR:+--dir "$VQ_BENCH_DIR"} 2>&1 | tee -a "$log"
    elif [ "$group" = micro ]; then
        "$bench" "$group" "$@" 2>&1 | tee -a "$log"
    else
        "$bench" "$group" 2>&1 | tee -a "$log"
    fi
    [ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("$group")
    echo
done

echo "== figures"
grep '^FIGURE|' "$log" | awk -F'|' '{ printf "%-64s %12s  target %-9s %s\n", $2, $3, $4, $5 }'
misses=$(grep -c '^FIGURE|.*|MISS$' "$log")
echo "$(grep -c '^FIGURE|' "$log") figures, $misses missed"
if [ ${#failed[@]} -gt 0 ]; then
    echo "groups that could not run: ${failed[*]}" >&2
    exit 1
fi
exit 0
