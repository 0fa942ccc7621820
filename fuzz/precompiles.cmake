svp_fuzz(precompiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/precompiles.cpp DEPS execution_chain)
