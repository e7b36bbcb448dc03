BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test fresh-check tsan asan fuzz fuzz-build fuzz-seeds bench clean format

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts a stand-alone node in the foreground with the default options.
run: build
	./$(BUILD)/vask

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The README's set-up on a new machine: a minimal Debian 12 root (debootstrap)
# with only a new developer machine's tools, a clone of the committed HEAD, and
# `make test` in it (as root; the whole suite on a build without ccache). Run it
# after a change of the dependencies or the set-up. Not part of `make test`.
fresh-check:
	JOBS=$(JOBS) bash scripts/fresh-check.sh

# Unit tests under ThreadSanitizer / AddressSanitizer + UBSan. The heaviest
# process tests (floods of connections, several node processes under write
# load) run once, in `make test`: under a sanitizer their nodes are many times
# slower and starve the tests that run beside them.
SANITIZER_SKIP ?= ^(CliGuardProcess|TwoAndThree/RowsAcrossNodes|LinkGuardProcess|ClusterJoin)\.|^CliServerConn\.ThousandConnectionsAtOnce$$|^VstatTest\.NodeJoiningUnderLoad
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DVASK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 900 -E '$(SANITIZER_SKIP)'

asan: deps
	cmake -S . -B build-asan -G Ninja -DVASK_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 900 -E '$(SANITIZER_SKIP)'

# Benchmarks (Release build); figures go to docs/PERFORMANCE.md. Also builds
# the client service's load tool, build-bench/bench/vask_load, which runs
# against a node (its command lines: docs/PERFORMANCE.md).
bench: deps
	cmake -S . -B build-bench -G Ninja -DVASK_BENCH=ON -DVASK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target vask_bench vask_load
	./build-bench/bench/vask_bench

# Builds every libFuzzer target with clang and runs each for FUZZ_SECONDS
# (0: only replay the corpora), FUZZ_JOBS at a time, with single allocations
# above FUZZ_MALLOC_MB failing. Every target runs even when one fails; the
# failures are listed at the end. Seeds: tests/fuzz/corpus/<target>/; what the
# runs find: build-fuzz/fuzz-out/. See scripts/fuzz.sh for the other settings.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_MALLOC_MB ?= 256
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_MALLOC_MB=$(FUZZ_MALLOC_MB) \
	  bash scripts/fuzz.sh build-fuzz

fuzz-build:
	@bash scripts/deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVASK_FUZZ=ON -DVASK_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-fuzz -j $(JOBS)

# Writes the seed inputs of every target anew into tests/fuzz/corpus/ from the
# encoders (after a change of an encoded form).
fuzz-seeds: fuzz-build
	./build-fuzz/tests/fuzz/make_fuzz_seeds tests/fuzz/corpus

format:
	find src tests bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-tsan build-asan build-fuzz build-bench
