svp_fuzz(ssz_lc_update SOURCES ssz_lc_update.cpp DEPS ssz_serialization)
