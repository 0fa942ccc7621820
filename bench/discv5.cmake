svp_bench(discv5_bench SOURCES discv5_bench.cpp DEPS eth_p2p)
