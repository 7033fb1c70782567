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
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build run test test-plain test-asan test-windows windows fuzz bench clean format \
	install package

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_WINDOWS_BUILD=$(abspath $(WINDOWS_BUILD))

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/korvel

# The end-to-end tests include korvel.exe under Wine, so the Windows build
# comes first.
test-plain: build windows
	cd $(BUILD) && ctest $(CTEST_FLAGS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# korvel.exe for 64-bit Windows, cross-built with mingw-w64 and linked
# statically (build-windows/korvel.exe).
$(WINDOWS_BUILD)/CMakeCache.txt:
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BENCH=OFF

windows: deps $(WINDOWS_BUILD)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows test programs, run under Wine.
test-windows: windows
	bash scripts/test-windows.sh $(WINDOWS_BUILD) $(CTEST_FLAGS)

# Everything CI checks: the tests, the tests under the sanitizers, short fuzz
# runs, and the Windows build's tests under Wine.
test: test-plain test-asan fuzz test-windows

# korvel and the example configuration into $(DESTDIR)$(PREFIX)/bin and
# .../share/doc/korvel (stripped).
install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target korvel
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# A Debian package of the same (prefix /usr), in $(PACKAGE_DIR).
package: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target korvel
	bash scripts/make-deb.sh $(BUILD) $(PACKAGE_DIR)

bench: build
	@echo "bench programs are in $(BUILD)/ (see README: Performance)"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD)
