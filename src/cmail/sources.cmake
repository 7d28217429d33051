target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cmail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/direct_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_session.cpp
)
