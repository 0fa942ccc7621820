svp_fuzz(x509_facts SOURCES ${CMAKE_CURRENT_LIST_DIR}/x509_facts.cpp ${PROJECT_SOURCE_DIR}/src/orvane/streams/x509facts.cpp DEPS utils results ${SVP_BEARSSL_LIB})
