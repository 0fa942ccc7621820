svp_fuzz(chunk_size SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_size.cpp ${PROJECT_SOURCE_DIR}/src/orvane/streams/chunksize.cpp DEPS results)
