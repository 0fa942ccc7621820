svp_fuzz(p2p_multiaddress_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_multiaddress_text.cpp DEPS zeze2r_codecs)
