svp_fuzz(discv5_packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/discv5_packet.cpp DEPS eth_p2p_codec)
