# The README's commands.
#   make demo             builds the program and runs it on a local chain of
#                         its own, printing verified and refused answers
#   make run ARGS="..."   builds the release tree and starts the program
#   make test             builds the sanitizer, release and thread-sanitizer
#                         trees: the whole suite under the sanitizers, the
#                         program's own runs (end to end, hostile) on the
#                         release build, the multi-threaded tests under
#                         ThreadSanitizer
#   make bench            builds and runs the benchmarks (release tree)
#   make fuzz T=<target> S=<seconds>   runs one libFuzzer target with clang
#   make evm-diff-fuzz FROM=<seed> TO=<seed>   runs the EVM against
#                         @ethereumjs/evm over that range of seeds
# JOBS (build) and TEST_JOBS (ctest) default to the number of cores; `make
# test` chooses its own from the cores and the memory free (see
# scripts/make_test.sh) and takes them as given only when they are set.
# WERROR=ON (as .ci/run sets it) builds every tree with -Werror.
SHELL := /bin/bash
NPROC := $(shell nproc)
JOBS ?= $(NPROC)
TEST_JOBS ?= $(NPROC)
WERROR ?= OFF
TESTDATA := $(abspath ../shared/testdata)
CMAKE_COMMON := -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DSVP_WERROR=$(WERROR)
# Debug information is line tables and function names only (-g1): enough
# for sanitizer reports and the symbolised trace of a fatal error, and it
# cuts the compile time of the heaviest test sources by about a quarter and
# their memory by about a third.
# The release tree carries the runs of the program itself (end to end, the
# hostile suite, the state tests); the unit, vector and interop executables
# are built and run in the sanitizer tree only (SVP_UNIT_TESTS).
RELEASE_CONFIG := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DSVP_TESTS=ON -DSVP_UNIT_TESTS=OFF
# The sanitizer tree is compiled at -Og: its test sources in about 60 % of
# their time at -O1 (SVP_TEST_OPTIMIZE keeps them there in a tree of another
# level), its libraries in about 80 % and the interpreter loops in half
# (byzantium's 95 s against 180 s), which is most of a fresh tree's build.
# The suite runs about as fast; its longest tests take up to a third more
# (the state tests, the state-transition oracle 15 %).
ASAN_CONFIG := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" -DCMAKE_C_FLAGS_DEBUG="-g1 -Og" -DSVP_SANITIZE=ON -DSVP_TEST_OPTIMIZE=-Og
TSAN_CONFIG := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" -DCMAKE_C_FLAGS_DEBUG="-g1 -Og" -DSVP_TSAN=ON

.PHONY: setup demo run test bench fuzz evm-diff-fuzz release asan tsan clean

setup:
	@./scripts/setup

# The release tree carries the tests too (`make test` runs them there); the
# benchmarks are added by `make bench`, which installs what they need.
release: setup
	@cmake -S . -B build/release $(CMAKE_COMMON) $(RELEASE_CONFIG) -DSVP_BENCH=OFF >/dev/null
	@cmake --build build/release -j$(JOBS)

asan: setup
	@cmake -S . -B build/asan $(CMAKE_COMMON) $(ASAN_CONFIG) >/dev/null
	@cmake --build build/asan -j$(JOBS)

# anvil, a fake beacon node with signed light-client data for anvil's
# blocks, and the proxy between them and ethers; everything stops at the end.
demo: setup
	@cmake -S . -B build/release $(CMAKE_COMMON) $(RELEASE_CONFIG) -DSVP_BENCH=OFF >/dev/null
	@cmake --build build/release -j$(JOBS) --target sorvel_verified_proxy
	@node tests/interop/demo.mjs build/release/sorvel_verified_proxy

# Without ARGS, `make run` shows the help.
run: setup
	@cmake -S . -B build/release $(CMAKE_COMMON) $(RELEASE_CONFIG) -DSVP_BENCH=OFF >/dev/null
	@cmake --build build/release -j$(JOBS) --target sorvel_verified_proxy
ifeq ($(strip $(ARGS)),)
	@./build/release/sorvel_verified_proxy --help
else
	./build/release/sorvel_verified_proxy $(ARGS)
endif

# The whole suite under ASan/UBSan, the program's own runs on the release
# build users run, and the multi-threaded tests under ThreadSanitizer: the
# three trees build side by side and each suite runs as soon as its tree is
# built (scripts/make_test.sh says in which order and on how many jobs).
# JOBS and TEST_JOBS reach it only when the user set them (on the command
# line or in the environment), not as the defaults above.
given = $(if $(filter-out undefined default file,$(origin $(1))),$(1)=$($(1)))
test: setup
	@cmake -S . -B build/asan $(CMAKE_COMMON) $(ASAN_CONFIG) >/dev/null
	@cmake -S . -B build/release $(CMAKE_COMMON) $(RELEASE_CONFIG) -DSVP_BENCH=OFF >/dev/null
	@cmake -S . -B build/tsan $(CMAKE_COMMON) $(TSAN_CONFIG) >/dev/null
	@$(call given,JOBS) $(call given,TEST_JOBS) TESTDATA=$(TESTDATA) ./scripts/make_test.sh

# The multi-threaded tests (marked TSAN) under ThreadSanitizer; this tree
# builds nothing else. At -Og its sources compile in 70-80 % of their time
# at -O1 (the interpreter loops 29 s against 42 s); every access is still
# instrumented, and its 63 tests run in 14 s on 6 cores.
tsan: setup
	@cmake -S . -B build/tsan $(CMAKE_COMMON) $(TSAN_CONFIG) >/dev/null
	@cmake --build build/tsan -j$(JOBS) --target svp_tsan_tests
	@cd build/tsan && ctest --output-on-failure -j$(TEST_JOBS)

bench:
	@./scripts/setup bench
	@cmake -S . -B build/release $(CMAKE_COMMON) $(RELEASE_CONFIG) -DSVP_BENCH=ON >/dev/null
	@cmake --build build/release -j$(JOBS)
	@for b in $$(find build/release/bench -maxdepth 2 -type f -executable -name '*_bench' | sort); do \
	  echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done
	@echo "== bench/http_wrk.sh"; ./bench/http_wrk.sh build/release/bench/http_bench

fuzz:
	@test -n "$(T)" || { echo "usage: make fuzz T=<target> S=<seconds>"; exit 2; }
	@./scripts/setup fuzz
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
	  -DSVP_FUZZ=ON -DSVP_TESTS=OFF -DSVP_BENCH=OFF >/dev/null
	@cmake --build build/fuzz -j$(JOBS) --target fuzz_$(T)
	@mkdir -p fuzz/corpus/$(T) build/fuzz/new_corpus/$(T)
	./build/fuzz/fuzz_$(T) -max_total_time=$(or $(S),60) -print_final_stats=1 -artifact_prefix=build/fuzz/ build/fuzz/new_corpus/$(T) fuzz/corpus/$(T)

# The differential run of the test suite over more seeds: random programs
# in both EVMs, every fork from Frontier to Osaka.
evm-diff-fuzz: setup
	@cmake -S . -B build/asan $(CMAKE_COMMON) $(ASAN_CONFIG) >/dev/null
	@cmake --build build/asan -j$(JOBS) --target execution_chain_evm_diff_test
	cd build/asan/tests/execution_chain && EVM_DIFF_SEEDS=$(or $(FROM),1000)-$(or $(TO),1099) \
	  ./execution_chain_evm_diff_test --gtest_also_run_disabled_tests --gtest_filter='*LongRun*'

clean:
	rm -rf build
