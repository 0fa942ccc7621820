svp_bench(p2p_node_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_node_bench.cpp DEPS beacon_chain_networking zeze2r metrics)
