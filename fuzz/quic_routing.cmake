svp_fuzz(quic_routing SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_routing.cpp DEPS quic_engine_routing)
