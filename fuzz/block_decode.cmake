svp_fuzz(block_decode SOURCES block_decode.cpp ${PROJECT_SOURCE_DIR}/tests/execution_chain/state_test/block_rlp.cpp DEPS eth)
