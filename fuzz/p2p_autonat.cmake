svp_fuzz(p2p_autonat SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_autonat.cpp DEPS zeze2r_codecs)
