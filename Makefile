# Entry points for people and CI. Each target installs what is missing first: build and run only
# what building and running the manager needs, test also the tests' peers (web and mail servers,
# left stopped and disabled as system services), bench also Google Benchmark.
# NPROC (or JOBS) limits the parallel jobs of the build and of the tests: make NPROC=2 test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
NPROC ?= $(JOBS)
export NPROC
BUILD ?= build/release
TEST_BUILD ?= build/asan

.PHONY: deps deps-test deps-bench build run test bench format clean

deps:
	bash scripts/install-deps.sh build

deps-test:
	bash scripts/install-deps.sh test

deps-bench:
	bash scripts/install-deps.sh bench

# The programs that run starts (the target "programs"); test and bench build their own.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(NPROC) --target programs

run: build
	bash scripts/run.sh $(BUILD)

# Tests always run under AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps-test
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZIDO_SANITIZE=ON \
	      -DZIDO_BUILD_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(NPROC)
	bash scripts/test.sh $(TEST_BUILD)

bench: deps-bench build
	cmake --build $(BUILD) -j $(NPROC) --target benchmarks
	bash scripts/bench.sh $(BUILD)

# Tracked sources only, and never a generated file (their first lines say "Do not edit").
format:
	git ls-files -- app core sqlitecipher model forms services server requests ui platform \
	     tests tools bench | grep -E '\.(cpp|h)$$' | \
	     while read -r f; do head -n 5 "$$f" | grep -qi 'do not edit' || echo "$$f"; done | \
	     xargs -r clang-format -i

clean:
	rm -rf build
