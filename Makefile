# Entry points for people and CI. Every target installs what it needs first.
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build test test-shuffled demo test-asan fuzz bench soak package clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Every test binary whole, shuffled and repeated: catches tests that depend on their order.
test-shuffled: build
	@bash scripts/shuffled_tests.sh $(BUILD_DIR)

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DMODBUS_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)

# libFuzzer needs clang; each target runs FUZZ_SECONDS on a copy of its seeds (fuzz/run.sh).
fuzz: setup
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DMODBUS_FUZZ=ON \
		-DMODBUS_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) --target fuzzers -j $(JOBS)
	@bash fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

# The Debian packages (modbus-tcp, modbus-tcp-tools), in $(BUILD_DIR)/package/.
package: build
	@cpack --config $(BUILD_DIR)/CPackConfig.cmake -B $(BUILD_DIR)/package >/dev/null
	@ls $(BUILD_DIR)/package/*.deb

# Benchmarks, not tests: BENCH_FILTER=name[,name] picks scenarios, BENCH_SCALE=0.1 scales the
# device counts down. The soak runs SOAK_SECONDS (600 by default).
bench: build
	@$(BUILD_DIR)/bench/modbus-bench

soak: build
	@$(BUILD_DIR)/bench/modbus-soak

clean:
	@rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR)
