# korvel: `make run` builds and starts it, `make test` builds and runs every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows
PREFIX ?= /usr/local
PACKAGE_DIR ?= $(BUILD)
FUZZ_SECONDS ?= 30
# Fuzzers run at once (one core each), each for FUZZ_SECONDS.
FUZZ_JOBS ?= $(JOBS)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
# What `make deps` installs (scripts/install-deps.sh: run, package, bench,
# fuzz, windows or test).
DEPS ?= run
DEPS_MODES := run package bench fuzz windows test
BENCHES := $(basename $(notdir $(wildcard bench/bench_*.cpp)))

.PHONY: all deps $(addprefix deps-,$(DEPS_MODES)) build run test test-plain test-asan test-windows \
	windows fuzz bench clean format install package \
	tests-build asan-build fuzz-build ctest-plain ctest-asan fuzz-run ctest-windows

all: build

deps:
	@bash scripts/install-deps.sh $(DEPS)

$(addprefix deps-,$(DEPS_MODES)): deps-%:
	@bash scripts/install-deps.sh $*

# The build directory as `make build` first makes it: korvel alone, without
# the tests and benchmarks (and so without GoogleTest or Google Benchmark).
# `make test` and `make bench` turn those on in the same directory.
$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF

build: deps-run $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target korvel

run: build
	./$(BUILD)/korvel

# ---- make test: its stages, timed by scripts/run-stages.sh, which prints
# the time of each at the end. Each build is made once: the Windows build
# serves both the Linux end-to-end test of korvel.exe under Wine and the
# Windows tests.
test:
	@bash scripts/run-stages.sh "$(MAKE) --no-print-directory" \
	  "dependencies=deps-test" \
	  "Linux build=tests-build" \
	  "Windows build=windows" \
	  "tests=ctest-plain" \
	  "ASan/UBSan build=asan-build" \
	  "ASan/UBSan tests=ctest-asan" \
	  "fuzz build=fuzz-build" \
	  "fuzz runs=fuzz-run" \
	  "Windows tests under Wine=ctest-windows"

# Every program of the Linux build: korvel, the tests and the benchmarks
# (built so that they keep compiling; they are run by hand).
tests-build: deps-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TESTS=ON -DKORVEL_BENCH=ON \
	  -DKORVEL_WINDOWS_BUILD=$(abspath $(WINDOWS_BUILD))
	cmake --build $(BUILD) -j $(JOBS)

# The end-to-end tests include korvel.exe under Wine, so the Windows build
# comes first.
test-plain: tests-build windows
	@$(MAKE) --no-print-directory ctest-plain
ctest-plain:
	cd $(BUILD) && ctest $(CTEST_FLAGS)

# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: asan-build
	@$(MAKE) --no-print-directory ctest-asan
asan-build: deps-test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
ctest-asan:
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

# Short runs of every fuzzer (FUZZ_SECONDS each, FUZZ_JOBS at a time).
fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run
fuzz-build: deps-fuzz
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
fuzz-run:
	bash scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# korvel.exe for 64-bit Windows, cross-built with mingw-w64 and linked
# statically (build-windows/korvel.exe), with its test programs.
windows: deps-windows
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BENCH=OFF
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows test programs, run under Wine.
test-windows: windows deps-test
	@$(MAKE) --no-print-directory ctest-windows
ctest-windows:
	bash scripts/test-windows.sh $(WINDOWS_BUILD) $(CTEST_FLAGS)

# korvel and the example configuration into
# $(DESTDIR)$(PREFIX)/bin and .../share (stripped).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# A Debian package of the same (prefix /usr), in $(PACKAGE_DIR).
package: deps-package build
	bash scripts/make-deb.sh $(BUILD) $(PACKAGE_DIR)

# The benchmark programs (docs/performance.md), built, not run.
bench: deps-bench
	cmake -S . -B $(BUILD) -DKORVEL_BENCH=ON $$([ -f $(BUILD)/CMakeCache.txt ] || \
	  echo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TESTS=OFF)
	cmake --build $(BUILD) -j $(JOBS) --target $(BENCHES)
	@echo "bench programs are in $(BUILD)/bench/ (see docs/performance.md)"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD)
