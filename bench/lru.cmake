svp_bench(lru_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lru_bench.cpp DEPS utils results)
