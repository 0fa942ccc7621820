svp_fuzz(p2p_yamux_header SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_yamux_header.cpp DEPS zeze2r_codecs)
