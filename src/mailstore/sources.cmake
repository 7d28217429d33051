target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/backend_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maildir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maildir_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/private_files.cpp
)
