svp_bench(engine_bench SOURCES engine_bench.cpp ${PROJECT_SOURCE_DIR}/tests/verified_proxy/engine_fixture.cpp
          DEPS verified_proxy_engine)
if(TARGET engine_bench)
  target_include_directories(engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/verified_proxy)
endif()
