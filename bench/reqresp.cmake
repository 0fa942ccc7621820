svp_bench(reqresp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/reqresp_bench.cpp DEPS beacon_chain_networking zeze2r metrics)
