svp_fuzz(p2p_key SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_key.cpp DEPS zeze2r_codecs)
