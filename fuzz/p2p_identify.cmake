svp_fuzz(p2p_identify SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_identify.cpp DEPS zeze2r_codecs)
