#!/usr/bin/env bash
# Repeats every test of the presets that make test runs, under load on few processors, until a
# test fails or has passed FLAKE_REPEAT times in a row. A test that fails only some of the time
# is a fault (of the test or of the code); this is how to find it before CI does.
#
#   FLAKE_PRESETS  presets to hunt in, in order          (default: dev asan tsan windows)
#   FLAKE_REPEAT   passes each test must make in a row   (default: 100)
#   FLAKE_CPUS     processors the runs are pinned to     (default: 0,1 as on the smallest CI)
#   FLAKE_JOBS     tests at once                         (default: twice the pinned processors)
#   FLAKE_LOAD     busy loops beside them on those CPUs  (default: 1)
#   FLAKE_TESTS    ctest -R regex                        (default: every test)
#
# The presets must be built (make flake-hunt builds them). Logs: build/flake-hunt/<preset>.log.
# Exits non-zero when any test failed; the summary names each one.
set -uo pipefail
cd "$(dirname "$0")/.."

presets=${FLAKE_PRESETS:-dev asan tsan windows}
repeat=${FLAKE_REPEAT:-100}
cpus=${FLAKE_CPUS:-0,1}
ncpus=$(awk -F, '{n=0; for (i=1;i<=NF;i++) { if (split($i,r,"-")==2) n+=r[2]-r[1]+1; else n++ } print n}' <<<"$cpus")
jobs=${FLAKE_JOBS:-$((ncpus * 2))}
load=${FLAKE_LOAD:-1}
tests=${FLAKE_TESTS:-.}
logs=build/flake-hunt
mkdir -p "$logs"

loaders=()
stop_load() { [ ${#loaders[@]} -eq 0 ] || kill "${loaders[@]}" 2>/dev/null; loaders=(); }
trap stop_load EXIT
for ((i = 0; i < load; i++)); do
  taskset -c "$cpus" bash -c 'while :; do :; done' &
  loaders+=($!)
done

failed=0
summary=()
for preset in $presets; do
  log=$logs/$preset.log
  env=()
  [ "$preset" = tsan ] && env=(TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/reliability/tsan-suppressions.txt")
  [ "$preset" = asan ] && env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  echo "== $preset: every test $repeat times in a row on CPUs $cpus, $jobs at once, $load busy loop(s)"
  start=$(date +%s)
  env "${env[@]}" taskset -c "$cpus" ctest --test-dir "build/$preset" -j "$jobs" -R "$tests" \
    --repeat "until-fail:$repeat" --timeout 900 --output-on-failure >"$log" 2>&1
  rc=$?
  took=$(($(date +%s) - start))
  bad=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$log" | sort -u)
  if [ "$rc" -ne 0 ]; then
    failed=1
    summary+=("$preset: FAILED in ${took} s:" "${bad:-(see $log)}")
  else
    summary+=("$preset: nothing failed in ${took} s")
  fi
  tail -n 3 "$log"
done
stop_load

echo
echo "== flake hunt (${repeat} passes in a row per test)"
printf '%s\n' "${summary[@]}"
exit "$failed"
