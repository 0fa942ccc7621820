svp_fuzz(rlp_reader SOURCES rlp_reader.cpp DEPS eth)
