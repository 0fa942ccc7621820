svp_fuzz(p2p_relay_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_relay_messages.cpp DEPS zeze2r_codecs)
