svp_bench(consensus_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/consensus_bench.cpp DEPS beacon_chain)
