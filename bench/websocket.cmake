svp_bench(websocket_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_bench.cpp DEPS vesmar_ws)
