find_package(ZLIB REQUIRED)
svp_bench(http_gzip_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_gzip_bench.cpp DEPS json_rpc orvane strelko ZLIB::ZLIB)
