# Top-level entry points. Both install missing Debian packages first and are quick when
# everything is already in place.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test test-dev test-asan test-windows demo bench clean format

all: build

deps:
	@tools/install-deps.sh

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# The whole suite in the debug build, then again under ASan + UBSan + LeakSanitizer.
test: test-dev test-asan

test-dev: build
	ctest --preset dev -j $(JOBS)

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# vq.dll and the suites that build for Windows so far, cross-compiled for 32-bit Windows and run
# under Wine (in a prefix of its own under build/windows). Not yet part of `test`.
test-windows:
	@tools/install-deps.sh --windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows -j $(JOBS)

# The main job: a whole self-upgrade of a demo product through the library, in demo-run/.
demo: build
	mkdir -p demo-run
	cd demo-run && ../build/dev/host/zelhost demo --yes --library ../build/dev/libvq.so

# Performance figures in the optimised build, each with its ratio and target (a report: it does
# not fail on a missed target). VQ_BENCH_DOWNLOAD_SIZE=256M makes the download figures quicker.
bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vq_bench
	bench/run.sh

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build
