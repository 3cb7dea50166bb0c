# The two set-up commands: `make run` and `make test`. Both install what is
# missing, configure and build; see README.md.
# The test build is optimised lightly (it compiles about twice as fast as
# -O2); benchmarks get a fully optimised build folder of their own.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps build build-asan build-tsan bench fuzz package clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARETH_WERROR=ON \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
	  -DLUMARETH_ASAN_DIR=$(abspath $(ASAN_BUILD)) -DLUMARETH_TSAN_DIR=$(abspath $(TSAN_BUILD)) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Only the unit tests are built with AddressSanitizer and UBSan; the main
# build's ctest runs them too, so one summary counts every test.
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMARETH_WERROR=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DLUMARETH_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit-tests

# ThreadSanitizer: the unit tests that do not load the recognition library.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMARETH_WERROR=ON \
	  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DLUMARETH_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan-unit-tests

test: build build-asan build-tsan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	scripts/run-main $(BUILD)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks
	scripts/run-benchmarks $(BENCH_BUILD)

# The libFuzzer targets, built with clang in a folder of their own and run
# FUZZ_SECONDS each (FUZZ_TARGETS="a b" for some only). `make test` replays
# their committed inputs without clang.
fuzz:
	@scripts/install-deps --fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DLUMARETH_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-targets
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# A deb (and an rpm where rpmbuild exists) under $(BUILD)/packages; refused
# for a build with test update settings.
package: build
	cmake --build $(BUILD) --target release-package

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
