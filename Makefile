# Thin wrapper over the CMake presets; scripts/deps.sh installs what is missing.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=

.PHONY: run build test test-release windows asan tsan stress bench bench-page bench-micro fuzz clean

# The server alone: a compiler, CMake and Asio; no tests, no cross compiler.
run: build
	./tools/windows/server $(ARGS)

build:
	@scripts/deps.sh build
	cmake --preset server >/dev/null
	cmake --build --preset server -j $(JOBS)

# Every test: both executables natively and under Wine with the browser check,
# then the unit and native wire tests again under the sanitizers. Every leg
# runs even when one before it failed, and the run ends with a line for each.
# One recipe, so that `make -j test` builds the trees one after another.
test:
	@JOBS=$(JOBS) scripts/test.sh

test-release: windows
	@scripts/deps.sh tests windows wine browser
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j 2
	ctest --preset windows -j 2

windows:
	@scripts/deps.sh windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

# Address and undefined-behaviour sanitizers: unit and native wire tests.
asan:
	@scripts/deps.sh tests
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j 2

# Thread sanitizer: the native wire tests against a server with several event-loop threads.
tsan:
	@scripts/deps.sh tests
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

# Load and fault scenarios at full scale (minutes): 10,000 connections and a
# million requests, resets, a stalled reader of 256 MiB, pipelines, floods;
# then server.exe under Wine at the scale Wine bears (500 connections, 50,000
# requests, 500 resets in a 64 MiB body, ...). `make test` runs both scaled down.
stress: windows
	@scripts/deps.sh tests windows wine
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target server stress
	./build/release/tools/windows/test/stress --server tools/windows/server --scale full
	WINEPREFIX=$(CURDIR)/build/release/wineprefix-stress WINEDEBUG=-all LC_ALL=C.UTF-8 wineboot --init
	./build/release/tools/windows/test/stress --server tools/windows/server.exe --scale full \
	  --wine $(CURDIR)/build/release/wineprefix-stress

# This program beside the peers installed here (lighttpd, nginx), measured in
# one run; prints the table with the ratios (see bench/README.md). BENCH_ARGS
# go to bench/run.py, e.g. BENCH_ARGS='--runs 5 --markdown out.md'.
bench:
	@scripts/deps.sh bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target server
	bench/side_by_side.sh tools/windows/server $(BENCH_ARGS)

# Headless Chromium loads an app of many small ES modules from this program,
# lighttpd and nginx in interleaved rounds, on one core and on all cores; prints
# server CPU per browser request and page-load time with the ratios (see
# bench/README.md). BENCH_ARGS go to bench/pageload.py, e.g.
# BENCH_ARGS='--rounds 4 --passes one --markdown out.md'.
bench-page:
	@scripts/deps.sh bench browser
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target server
	python3 bench/pageload.py --exe dev=tools/windows/server $(BENCH_ARGS)

# Timings and peak memory of the file-serving core, printed, never asserted.
bench-micro:
	@scripts/deps.sh bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target micro_bench range_rss
	./build/bench/bench/micro/micro_bench
	./build/bench/bench/micro/range_rss

# Every fuzz target for FUZZ_SECONDS each (libFuzzer, clang 14); fails on a finding.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/deps.sh fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	tools/windows/test/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build tools/windows/server tools/windows/server.exe
