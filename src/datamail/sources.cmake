target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/data_mail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_mail_tag.cpp
)
