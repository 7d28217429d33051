target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/compress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zip_mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zstd_engines.cpp
)
