# Debian packages with CPack (make package): swmail (the library, the tool with its manual and completion,
# and with SWMAIL_SERVICE the sync server's systemd unit and settings) and swmail-dev (headers, CMake
# package, pkg-config file). Dependencies come from dpkg-shlibdeps.
set(SWMAIL_DEB_RELEASE 1)
set(SWMAIL_DEB_VERSION "${PROJECT_VERSION}-${SWMAIL_DEB_RELEASE}")
set(SWMAIL_DEB_MAINTAINER "SWMail developers <swmail@example.test>")

# What Debian wants beside every package: the copyright and the compressed changelog.
set(SWMAIL_DEB_DOCS ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${SWMAIL_DEB_DOCS}/changelog.Debian @ONLY)
find_program(SWMAIL_GZIP gzip REQUIRED)
execute_process(COMMAND ${SWMAIL_GZIP} -9nf ${SWMAIL_DEB_DOCS}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
foreach(component runtime dev)
  set(package swmail)
  if(component STREQUAL "dev")
    set(package swmail-dev)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${SWMAIL_DEB_DOCS}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

if(SWMAIL_SERVICE)
  # Where Debian 12 keeps the units of its packages, and the settings under /etc.
  set(SWMAIL_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Folder of the installed systemd unit")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/swmail-serve.service DESTINATION ${SWMAIL_SYSTEMD_UNIT_DIR}
          COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/serve.conf DESTINATION /etc/swmail COMPONENT runtime)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME swmail)
set(CPACK_PACKAGE_VENDOR "SWMail developers")
set(CPACK_PACKAGE_CONTACT "${SWMAIL_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SWMAIL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SWMAIL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://swmail.example.test/")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME swmail)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "SWMail moves an application's data between its installations, the stores and
the head office: byte arrays over TCP between a sync client and server, or as
series of data mails through a local post office or IMAP/POP3 and SMTP servers.
This package holds the shared library, the swmail tool with its manual and bash
completion, and the swmail-serve service for a head office.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME swmail-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "swmail (= ${SWMAIL_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "The development files of SWMail: the C++ headers of libswmail, its CMake
package (find_package(SWMail)) and its pkg-config file.")
# The library cache follows through the ldconfig trigger (no ldconfig calls in the scripts). With the
# service, the system user is made when the package is configured, and the settings are conffiles.
set(SWMAIL_DEB_CONTROL ${CMAKE_CURRENT_BINARY_DIR}/packaging/control)
set(SWMAIL_DEB_SCRIPT_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY ${PROJECT_SOURCE_DIR}/packaging/triggers DESTINATION ${SWMAIL_DEB_CONTROL})
file(COPY ${PROJECT_SOURCE_DIR}/packaging/postrm DESTINATION ${SWMAIL_DEB_CONTROL}
     FILE_PERMISSIONS ${SWMAIL_DEB_SCRIPT_MODE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${SWMAIL_DEB_CONTROL}/triggers;${SWMAIL_DEB_CONTROL}/postrm")
if(SWMAIL_SERVICE)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser")
  file(WRITE ${SWMAIL_DEB_CONTROL}/conffiles "/etc/swmail/serve.conf\n")
  file(COPY ${PROJECT_SOURCE_DIR}/packaging/postinst DESTINATION ${SWMAIL_DEB_CONTROL}
       FILE_PERMISSIONS ${SWMAIL_DEB_SCRIPT_MODE})
  list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${SWMAIL_DEB_CONTROL}/conffiles"
       "${SWMAIL_DEB_CONTROL}/postinst")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/compress_manual.cmake)
include(CPack)
