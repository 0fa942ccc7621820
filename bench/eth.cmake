svp_bench(eth_bench SOURCES eth_bench.cpp DEPS eth)
