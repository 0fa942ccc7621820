svp_bench(reqresp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/reqresp_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/reqresp_backend_bench.cpp DEPS beacon_chain_networking verified_proxy_p2p zeze2r metrics)
