svp_fuzz(p2p_kad_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_kad_message.cpp DEPS zeze2r_codecs)
