find_package(nlohmann_json REQUIRED)
svp_bench(evm_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/evm_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/evm_ledger_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/evm_loop_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/evm_precompile_bench.cpp
          DEPS execution_chain curves nlohmann_json::nlohmann_json)
