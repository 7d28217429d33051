target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connectivity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/waiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/work_folder.cpp
)
