svp_bench(transport_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp DEPS orvane)
