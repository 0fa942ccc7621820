# GMP is the oracle the readers are checked against.
svp_fuzz(uint256_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/uint256_parse.cpp DEPS uint256 gmp)
