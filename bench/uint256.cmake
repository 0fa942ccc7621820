# GMP is the yardstick the fixed-width code is measured against.
svp_bench(uint256_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/uint256_bench.cpp DEPS uint256 gmp)
