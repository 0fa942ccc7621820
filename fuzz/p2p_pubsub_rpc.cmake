svp_fuzz(p2p_pubsub_rpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_pubsub_rpc.cpp DEPS zeze2r)
