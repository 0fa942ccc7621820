svp_bench(subscriptions_bench SOURCES subscriptions_bench.cpp ${PROJECT_SOURCE_DIR}/tests/verified_proxy/engine_fixture.cpp
          DEPS verified_proxy_subscriptions verified_proxy_engine json_rpc)
if(TARGET subscriptions_bench)
  target_include_directories(subscriptions_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/verified_proxy)
endif()
