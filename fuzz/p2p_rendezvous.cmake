svp_fuzz(p2p_rendezvous SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_rendezvous.cpp DEPS zeze2r_codecs)
