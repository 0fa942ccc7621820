svp_fuzz(p2p_multiaddress_bytes SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_multiaddress_bytes.cpp DEPS zeze2r_codecs)
