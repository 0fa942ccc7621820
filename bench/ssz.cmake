svp_bench(ssz_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssz_bench.cpp DEPS ssz_serialization)
