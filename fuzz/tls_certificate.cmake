svp_fuzz(tls_certificate SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_certificate.cpp DEPS zeze2r_tls)
