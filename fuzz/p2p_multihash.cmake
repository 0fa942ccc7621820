svp_fuzz(p2p_multihash SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_multihash.cpp DEPS zeze2r_codecs)
