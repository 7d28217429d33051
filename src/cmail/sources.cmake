target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/recipient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
)
