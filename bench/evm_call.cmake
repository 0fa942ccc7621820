svp_bench(evm_call_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/evm_call_bench.cpp DEPS execution_chain_rpc execution_chain orvane)
