svp_fuzz(rest_lc_ssz_object SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_lc_ssz_object.cpp
  DEPS beacon_chain)
