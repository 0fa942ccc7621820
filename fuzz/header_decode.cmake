svp_fuzz(header_decode SOURCES header_decode.cpp DEPS eth)
