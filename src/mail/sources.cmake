target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maildir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maildir_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapi_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapi_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/private_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_directory.cpp
)
