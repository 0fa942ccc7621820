svp_fuzz(p2p_envelope SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_envelope.cpp DEPS zeze2r_codecs)
