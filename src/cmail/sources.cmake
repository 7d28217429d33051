target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/data_transfers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delivered_journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/retrieve_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_data.cpp
)
