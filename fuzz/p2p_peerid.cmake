svp_fuzz(p2p_peerid SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_peerid.cpp DEPS zeze2r_codecs)
