find_package(OpenSSL REQUIRED)
svp_bench(hash_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_bench.cpp DEPS hashes OpenSSL::Crypto)
