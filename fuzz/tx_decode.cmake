svp_fuzz(tx_decode SOURCES tx_decode.cpp DEPS eth)
