svp_fuzz(ws_utf8 SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_utf8.cpp DEPS vesmar_ws)
