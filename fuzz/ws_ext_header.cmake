# The header parser alone: it has no dependencies.
svp_fuzz(ws_ext_header SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_ext_header.cpp ${PROJECT_SOURCE_DIR}/src/vesmar/ws_extparse.cpp)
