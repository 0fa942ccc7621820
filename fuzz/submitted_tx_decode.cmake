svp_fuzz(submitted_tx_decode SOURCES submitted_tx_decode.cpp DEPS eth)
