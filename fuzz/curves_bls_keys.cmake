svp_fuzz(curves_bls_keys SOURCES ${CMAKE_CURRENT_LIST_DIR}/curves_bls_keys.cpp DEPS curves)
