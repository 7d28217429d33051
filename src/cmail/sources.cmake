target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cmail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collector_claims.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_mail_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_transfers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delivered_journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/direct_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recipient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/retrieve_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfers_json.cpp
)
