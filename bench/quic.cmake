find_package(OpenSSL REQUIRED)
svp_bench(quic_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/quic_engine_bench.cpp
          DEPS zeze2r_tls quic_engine zeze2r metrics secp256k1 hashes OpenSSL::Crypto)
