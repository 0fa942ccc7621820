# The validator alone: it has no dependencies.
svp_fuzz(ws_utf8 SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_utf8.cpp ${PROJECT_SOURCE_DIR}/src/vesmar/ws_utf8.cpp)
