svp_bench(beacon_db_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/beacon_db_bench.cpp DEPS beacon_chain_db)
