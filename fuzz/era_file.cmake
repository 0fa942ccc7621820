svp_fuzz(era_file SOURCES era_file.cpp DEPS beacon_chain_db)
