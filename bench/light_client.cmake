svp_bench(light_client_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/light_client_bench.cpp DEPS beacon_chain)
