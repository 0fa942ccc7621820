svp_bench(http_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp DEPS vesmar orvane)
