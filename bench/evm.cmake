find_package(nlohmann_json REQUIRED)
svp_bench(evm_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/evm_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/evm_ledger_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/evm_loop_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/evm_erc20_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/evm_precompile_bench.cpp
          DEPS execution_chain curves nlohmann_json::nlohmann_json)
# The public benchmark suite, checked against the state-test runner's path
# (the tests' support library, built with the tests).
if(TARGET state_test_support)
  svp_bench(evm_suite_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/evm_suite_bench.cpp DEPS state_test_support)
endif()
