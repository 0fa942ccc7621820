svp_bench(beacon_rest_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/beacon_rest_bench.cpp DEPS beacon_chain_rest)
if(TARGET beacon_rest_bench)
  target_compile_definitions(beacon_rest_bench PRIVATE SVP_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
