svp_bench(holepunch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/holepunch_bench.cpp DEPS zeze2r metrics)
