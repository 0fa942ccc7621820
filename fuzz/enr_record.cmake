svp_fuzz(enr_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/enr_record.cpp DEPS eth_p2p_codec)
