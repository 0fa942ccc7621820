svp_bench(p2p_rendezvous_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_rendezvous_bench.cpp DEPS zeze2r metrics)
