svp_bench(relay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp DEPS zeze2r metrics)
