svp_fuzz(reqresp_chunk SOURCES reqresp_chunk.cpp DEPS beacon_chain)
