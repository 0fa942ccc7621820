svp_bench(jsonrpc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/jsonrpc_bench.cpp DEPS json_rpc orvane strelko)
