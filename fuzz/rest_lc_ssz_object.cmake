svp_fuzz(rest_lc_ssz_object SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_lc_ssz_object.cpp
  ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/eth2_apis/rest_light_client_bodies.cpp
  DEPS beacon_chain)
