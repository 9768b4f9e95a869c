# Top-level entry points. Both install missing Debian packages first and are quick when
# everything is already in place.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test test-dev test-asan test-tsan test-windows flake-hunt soak power-trials fuzz demo demo-windows bench clean format

all: build

deps:
	@tools/install-deps.sh

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# The whole suite in the debug build, then again under ASan + UBSan + LeakSanitizer, then under
# ThreadSanitizer, then vq.dll and the Windows suites under Wine. The Linux suites include a short
# series of crash trials, a short series of power-cut trials (debug build) and a replay of the
# fuzz corpora.
test: test-dev test-asan test-tsan test-windows

test-dev: build
	ctest --preset dev -j $(JOBS)

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Every test under ThreadSanitizer. TSAN_TESTS=<regex> runs a selection.
TSAN_TESTS ?= .
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/reliability/tsan-suppressions.txt" \
		ctest --test-dir build/tsan -j $(JOBS) --output-on-failure --timeout 300 -R '$(TSAN_TESTS)'

# Every test of every preset above repeated under load on two processors until it fails or has
# passed FLAKE_REPEAT times in a row (not part of make test; tools/flake-hunt.sh lists the knobs).
flake-hunt: build
	@tools/install-deps.sh --windows
	for p in asan tsan windows; do cmake --preset $$p >/dev/null && cmake --build --preset $$p -j $(JOBS) || exit 1; done
	tools/flake-hunt.sh

# A long series of crash-resume trials of the TFU engine (make test runs 20 of them).
SOAK_TRIALS ?= 500
SOAK_SEED ?= $(shell date +%s)
soak: build
	build/dev/tools/crash_trials/tfu_crash_trials --trials $(SOAK_TRIALS) --seed $(SOAK_SEED)

# Power-cut trials of zelhost demo over every scenario (make test runs a short series): states
# tried and violations, failing when a violation is found or fewer than 500 states were tried.
POWER_STATES ?= 80
POWER_SEED ?= 1
power-trials: build
	/usr/bin/python3 tools/power_cut/power_cut.py --zelhost build/dev/host/zelhost \
		--library build/dev/libvq.so --states $(POWER_STATES) --seed $(POWER_SEED) --min-states 500

# Every fuzz target for FUZZ_SECONDS (clang-14 + libFuzzer, in build/fuzz), from the committed
# corpus and what earlier runs found; make test only replays the committed corpora.
FUZZ_SECONDS ?= 60
FUZZ_FLAGS := -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
fuzz: deps
	@tools/install-deps.sh --fuzz
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
		-DCMAKE_CXX_COMPILER=clang++-14 -DVQ_FUZZ=ON -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" \
		-DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
		-DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(JOBS)

# vq.dll and every suite that builds for Windows, cross-compiled for 32-bit Windows and run under
# Wine (in a prefix of its own under build/windows); prints the DLL's export table first. The
# end-to-end runs of zelhost.exe use the dev build's zelhost serve.
test-windows: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target zelhost
	@tools/install-deps.sh --windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	@echo "vq.dll exports:"; i686-w64-mingw32-objdump -p build/windows/vq.dll | \
		sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$$/p'
	ctest --preset windows -j $(JOBS)

# The main job: a whole self-upgrade of a demo product through the library, in demo-run/.
demo: build
	mkdir -p demo-run
	cd demo-run && ../build/dev/host/zelhost demo --yes --library ../build/dev/libvq.so

# The same upgrade by zelhost.exe and vq.dll under Wine, over WinHTTP, against the Linux
# `zelhost serve` on 127.0.0.1, in demo-windows/.
demo-windows: build
	@tools/install-deps.sh --windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS) --target zelhost vq
	tools/demo-windows.sh

# Performance figures in the optimised build, each with its ratio and target (a report: it does
# not fail on a missed target). VQ_BENCH_DOWNLOAD_SIZE=256M makes the download figures quicker.
# zelhost.exe's figure runs it under Wine against the dev build's zelhost serve.
bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vq_bench
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target zelhost
	@tools/install-deps.sh --windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS) --target zelhost vq winhttp_download
	bench/run.sh

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build
