svp_fuzz(ws_ext_header SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_ext_header.cpp DEPS vesmar_ws)
