target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mime.cpp
)
