# The README's commands. `make run ARGS="..."` builds and starts the proxy;
# `make test` builds the sanitizer tree and passes the whole test suite.
SHELL := /bin/bash
NPROC := $(shell nproc)
TESTDATA := $(abspath ../shared/testdata)
CMAKE_COMMON := -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++

.PHONY: setup run test bench fuzz release asan tsan clean

setup:
	@./scripts/setup

release: setup
	@cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVP_TESTS=OFF >/dev/null
	@cmake --build build/release

asan: setup
	@cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DSVP_SANITIZE=ON >/dev/null
	@cmake --build build/asan

run: release
	./build/release/sorvel_verified_proxy $(ARGS)

test: asan
	@$(MAKE) --no-print-directory tsan
	@if [ -d "$(TESTDATA)" ]; then \
	  cd build/asan && ctest --output-on-failure -j$(NPROC); \
	else \
	  echo "vector suites not run: $(TESTDATA) is missing (official test vectors live beside the repository)"; \
	  cd build/asan && ctest --output-on-failure -j$(NPROC) -LE vectors; \
	fi

# The multi-threaded tests (marked TSAN) under ThreadSanitizer; this tree
# builds nothing else.
tsan: setup
	@cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DSVP_TSAN=ON >/dev/null
	@cmake --build build/tsan --target svp_tsan_tests
	@cd build/tsan && ctest --output-on-failure -j$(NPROC)

bench: release
	@for b in $$(find build/release/bench -maxdepth 2 -type f -executable -name '*_bench' | sort); do \
	  echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# make fuzz T=<target> S=<seconds>
fuzz: setup
	@test -n "$(T)" || { echo "usage: make fuzz T=<target> S=<seconds>"; exit 2; }
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVP_FUZZ=ON -DSVP_TESTS=OFF -DSVP_BENCH=OFF >/dev/null
	@cmake --build build/fuzz --target fuzz_$(T)
	@mkdir -p fuzz/corpus/$(T) build/fuzz/new_corpus/$(T)
	./build/fuzz/fuzz_$(T) -max_total_time=$(or $(S),60) -print_final_stats=1 -artifact_prefix=build/fuzz/ build/fuzz/new_corpus/$(T) fuzz/corpus/$(T)

clean:
	rm -rf build
