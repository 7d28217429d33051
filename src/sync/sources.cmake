target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/shared_utilities.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_frame.cpp
)
