svp_fuzz(mpt_proof SOURCES mpt_proof.cpp DEPS eth)
