svp_bench(autonat_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/autonat_bench.cpp DEPS zeze2r metrics)
