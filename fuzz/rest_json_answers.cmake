svp_fuzz(rest_json_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_json_answers.cpp
  ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/eth2_apis/eth2_rest_answers.cpp
  DEPS beacon_chain)
