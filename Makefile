# Entry points for people and CI. Each target installs what is missing first.
NPROC := $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build/release
TEST_BUILD ?= build/asan

.PHONY: deps build run test bench format clean

deps:
	bash scripts/install-deps.sh

# The programs that run starts (the target "programs"); test and bench build their own.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(NPROC) --target programs

run: build
	bash scripts/run.sh $(BUILD)

# Tests always run under AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZIDO_SANITIZE=ON \
	      -DZIDO_BUILD_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(NPROC)
	bash scripts/test.sh $(TEST_BUILD)

bench: build
	cmake --build $(BUILD) -j $(NPROC) --target benchmarks
	bash scripts/bench.sh $(BUILD)

format:
	find app core sqlitecipher model forms services server requests ui platform tests tools bench \
	     -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
