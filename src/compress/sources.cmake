target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/compress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compress_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zip_mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/engine_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/page_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/parallel_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/zstd_engines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/zstd_frames.cpp
)
