# Entry points for people and CI. Each target installs what is missing first: build and run only
# what building and running the manager needs, test also the tests' peers (web and mail servers,
# left stopped and disabled as system services), bench also Google Benchmark.
# NPROC (or JOBS) limits the parallel jobs of the build and of the tests: make NPROC=2 test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
NPROC ?= $(JOBS)
export NPROC
BUILD ?= build/release
TEST_BUILD ?= build/asan
# The program folder that install lays out and run starts: the manager with the programs it
# needs, and the user's projects, backups, settings and logs. Outside build/, which clean
# deletes. What in it is the user's is told by scripts/programfolder.sh, for install, run and
# clean alike.
ifneq ($(strip $(HOME)),)
PREFIX ?= $(HOME)/ZidoManager
endif

.PHONY: deps deps-test deps-bench build install run test bench format clean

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

# Copies the programs into PREFIX (scripts/programfolder.sh install, which CMake's install
# runs); the demo project and the settings are made only where none are (a project in
# Project/Demo, a mail account in the settings file stay as they are).
install: build
	@[ -n "$(PREFIX)" ] || { echo "make: HOME is not set: give the program folder, PREFIX=DIR" >&2; exit 2; }
	cmake --install $(BUILD) --prefix "$(PREFIX)"

run: install
	bash scripts/run.sh "$(PREFIX)"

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

# Deletes build/, unless a program folder there holds what the build did not make or what
# changed since (a settings file, an edited demo, logs, another project, a backup): then it
# names each and deletes nothing (FORCE=1 deletes anyway).
clean:
	bash scripts/clean.sh build $(if $(FORCE),--force)
