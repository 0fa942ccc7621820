svp_fuzz(p2p_mplex_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_mplex_frame.cpp DEPS zeze2r_codecs)
