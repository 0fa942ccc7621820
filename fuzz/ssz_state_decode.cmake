svp_fuzz(ssz_state_decode SOURCES ssz_state_decode.cpp DEPS beacon_chain)
