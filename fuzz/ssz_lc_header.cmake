svp_fuzz(ssz_lc_header SOURCES ssz_lc_header.cpp DEPS ssz_serialization)
