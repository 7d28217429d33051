target_sources(swmail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_utilities.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version.cpp
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/version.cpp PROPERTIES
                            COMPILE_DEFINITIONS SWMAIL_VERSION="${PROJECT_VERSION}")
