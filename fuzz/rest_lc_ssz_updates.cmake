svp_fuzz(rest_lc_ssz_updates SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_lc_ssz_updates.cpp
  DEPS beacon_chain)
