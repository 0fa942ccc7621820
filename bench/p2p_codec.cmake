svp_bench(p2p_codec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_codec_bench.cpp DEPS zeze2r_codecs)
