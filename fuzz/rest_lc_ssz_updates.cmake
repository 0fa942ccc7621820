svp_fuzz(rest_lc_ssz_updates SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_lc_ssz_updates.cpp
  ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/eth2_apis/rest_light_client_bodies.cpp
  DEPS beacon_chain)
