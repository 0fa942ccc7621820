svp_bench(pending_nonce_bench SOURCES pending_nonce_bench.cpp ${PROJECT_SOURCE_DIR}/tests/verified_proxy/state_fixture.cpp
          DEPS verified_proxy_api verified_proxy_lightclient verified_proxy_engine secp256k1)
if(TARGET pending_nonce_bench)
  target_include_directories(pending_nonce_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/verified_proxy)
endif()
