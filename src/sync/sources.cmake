target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sync_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_client.cpp
)
