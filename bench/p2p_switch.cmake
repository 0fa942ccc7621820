svp_bench(p2p_switch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_switch_bench.cpp DEPS zeze2r metrics)
