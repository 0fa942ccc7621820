svp_bench(state_transition_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_transition_bench.cpp
          DEPS beacon_chain beacon_chain_dag snappy metrics)
if(TARGET state_transition_bench)
  target_compile_definitions(state_transition_bench PRIVATE SVP_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()
