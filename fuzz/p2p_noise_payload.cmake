svp_fuzz(p2p_noise_payload SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_noise_payload.cpp DEPS zeze2r_codecs)
