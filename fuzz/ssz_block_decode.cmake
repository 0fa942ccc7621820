svp_fuzz(ssz_block_decode SOURCES ssz_block_decode.cpp DEPS beacon_chain)
