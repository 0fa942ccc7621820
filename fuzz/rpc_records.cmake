svp_fuzz(rpc_records SOURCES rpc_records.cpp DEPS web3)
