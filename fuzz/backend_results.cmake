svp_fuzz(backend_results SOURCES backend_results.cpp DEPS web3_eth_results)
