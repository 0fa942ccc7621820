svp_fuzz(p2p_multistream SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_multistream.cpp DEPS zeze2r)
