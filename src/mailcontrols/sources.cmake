target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mapi_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapi_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_directory.cpp
)
