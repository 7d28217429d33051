target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/imap_wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imap_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pop3_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pop3_wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtp_submit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtp_wire.cpp
)
