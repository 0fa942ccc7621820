svp_bench(rpc_types_bench SOURCES rpc_types_bench.cpp DEPS web3)
