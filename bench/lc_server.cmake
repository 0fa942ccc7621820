svp_bench(lc_server_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lc_server_bench.cpp DEPS beacon_chain_lc_server beacon_chain_networking zeze2r metrics)
