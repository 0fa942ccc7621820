svp_bench(frontend_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/frontend_bench.cpp DEPS verified_proxy_rpc verified_proxy_frontend web3 json_rpc orvane strelko)
