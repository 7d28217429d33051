target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/default_mail_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/email_programs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_program.cpp
)
