svp_bench(ssz_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssz_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/ssz_state_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ssz_batch_bench.cpp
          DEPS ssz_serialization beacon_chain)
