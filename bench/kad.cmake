svp_bench(kad_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kad_bench.cpp DEPS zeze2r metrics)
