svp_fuzz(evm_loop SOURCES ${CMAKE_CURRENT_LIST_DIR}/evm_loop.cpp DEPS execution_chain)
