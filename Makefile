# Thin wrapper over the CMake presets; scripts/deps.sh installs what is missing.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=

.PHONY: run test build windows bench debug asan deps deps-test clean

run: build
	./tools/windows/server $(ARGS)

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target server

windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

test: deps-test windows
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j 2

# Timings and peak memory of the file-serving core, printed, never asserted.
bench: deps
	@scripts/deps.sh bench
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target micro_bench range_rss
	./build/release/bench/micro/micro_bench
	./build/release/bench/micro/range_rss

asan: deps-test
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -R 'unit|wire_native'

deps:
	@scripts/deps.sh build

deps-test:
	@scripts/deps.sh test browser

clean:
	rm -rf build tools/windows/server tools/windows/server.exe
