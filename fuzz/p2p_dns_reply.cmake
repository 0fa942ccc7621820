svp_fuzz(p2p_dns_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_dns_reply.cpp DEPS zeze2r_codecs)
