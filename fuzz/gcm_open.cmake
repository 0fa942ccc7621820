svp_fuzz(gcm_open SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcm_open.cpp DEPS hashes)
