find_package(OpenSSL REQUIRED)
svp_bench(p2p_secure_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_secure_bench.cpp DEPS zeze2r metrics secp256k1 OpenSSL::Crypto)
