svp_bench(autotls_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/autotls_bench.cpp DEPS zeze2r_autotls)
