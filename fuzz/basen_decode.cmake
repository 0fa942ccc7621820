svp_fuzz(basen_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/basen_decode.cpp DEPS utils results)
