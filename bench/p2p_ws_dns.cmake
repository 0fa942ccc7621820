# The WebSocket transport's round trip beside the WebSocket library's own
# (websocket_bench.cpp is linked in, so both run in one binary and one run),
# and the DNS codec.
svp_bench(p2p_ws_dns_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_ws_dns_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/websocket_bench.cpp
  DEPS zeze2r vesmar_ws metrics)
