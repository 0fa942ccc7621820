svp_fuzz(curves_precompiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/curves_precompiles.cpp DEPS curves)
