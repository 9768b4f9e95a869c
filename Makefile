# Top-level entry points. Both install missing Debian packages first and are quick when
# everything is already in place.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test test-dev test-asan demo clean format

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

demo: build
	build/dev/host/zelhost probe --library build/dev/libvq.so

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build
