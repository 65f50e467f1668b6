# Install rules and the Debian package.
#
# The install prefix stands for the root of the scanner host (default "/"),
# so that `cmake --install build --prefix DIR` and DESTDIR both lay out the
# host's tree below DIR:
#
#   opt/scanner/                 scanner-update, scanner-update-view, add_db
#                                (SCANNER_INSTALL_DIR: the updater works in
#                                its own directory)
#   usr/bin/make-update          the publisher's tool
#   usr/sbin/scanner-update-view a link to the front end in the installation
#   usr/share/man/man1, man8     the manual pages of doc/
#   lib/systemd/system/          scanner-update.service and .timer
#   etc/default/scanner-update   the service's arguments (a conffile)
#   usr/share/doc/scanner-update/examples/scanner-update.rules.yml
#                                Prometheus alert rules for the metrics
#   usr/share/bash-completion/completions/
#                                scanner-update-view, make-update

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Root of the scanner host's tree" FORCE)
endif()
set(SCANNER_INSTALL_DIR "/opt/scanner" CACHE PATH
    "The scanner's installation directory on the host, where the updater works")
if(NOT IS_ABSOLUTE "${SCANNER_INSTALL_DIR}")
  message(FATAL_ERROR "SCANNER_INSTALL_DIR must be an absolute path: ${SCANNER_INSTALL_DIR}")
endif()
set(SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where Debian keeps packaged systemd units")
set(ENVIRONMENT_FILE "/etc/default/scanner-update")

# Host paths (absolute, written into the units) and their place below the
# prefix.
function(below_prefix variable host_path)
  string(REGEX REPLACE "^/+" "" relative "${host_path}")
  set(${variable} "${relative}" PARENT_SCOPE)
endfunction()
below_prefix(SCANNER_DEST "${SCANNER_INSTALL_DIR}")
below_prefix(UNIT_DEST "${SYSTEMD_UNIT_DIR}")
below_prefix(ENVIRONMENT_DEST "/etc/default")

install(TARGETS scanner-update scanner-update-view add_db DESTINATION "${SCANNER_DEST}")
install(TARGETS make-update DESTINATION usr/bin)
# The operator's front end on the administrator's PATH: a link to the one in
# the installation directory, which finds the updater beside itself through
# the running program, not through the name it was called by.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/packaging")
file(CREATE_LINK "${SCANNER_INSTALL_DIR}/scanner-update-view"
     "${CMAKE_BINARY_DIR}/packaging/scanner-update-view" SYMBOLIC)
install(FILES "${CMAKE_BINARY_DIR}/packaging/scanner-update-view" DESTINATION usr/sbin)
foreach(section 1 8)
  file(GLOB pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.${section})
  install(FILES ${pages} DESTINATION usr/share/man/man${section})
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/packaging/scanner-update.service.in
               ${CMAKE_BINARY_DIR}/packaging/scanner-update.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/scanner-update.timer
               ${CMAKE_BINARY_DIR}/packaging/scanner-update.timer COPYONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/scanner-update.service
              ${CMAKE_BINARY_DIR}/packaging/scanner-update.timer
        DESTINATION "${UNIT_DEST}")
# Readable by root only: the arguments may hold a repository password.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/scanner-update.default
        DESTINATION "${ENVIRONMENT_DEST}" RENAME scanner-update
        PERMISSIONS OWNER_READ OWNER_WRITE)

# The alert rules for the metrics, an example for the fleet's Prometheus.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/scanner-update.rules.yml
        DESTINATION usr/share/doc/scanner-update/examples)

# Completion of the viewer's and the publisher's command lines, where the
# bash-completion package looks for a command's completion.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/scanner-update-view
              ${CMAKE_SOURCE_DIR}/packaging/bash-completion/make-update
        DESTINATION usr/share/bash-completion/completions)

# cpack -G DEB
set(CPACK_PACKAGE_NAME scanner-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "scanner-update maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "updater for an installed network vulnerability scanner")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "scanner-update brings the scanner installed in ${SCANNER_INSTALL_DIR} to the newest\n"
       "revision of an update repository (local directory, FTP, SOCKS4 relay, WWW proxy,\n"
       "HTTP or HTTPS, or a list of mirrors tried in turn).\n"
       "scanner-update-view runs and monitors it; a systemd timer runs it daily.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl, libsodium and ISA-L are loaded at run time, so the computed
# dependencies do not name them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88), libsodium23")
if(ISAL_FOUND)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libisal2")
endif()
set(CPACK_STRIP_FILES ON)
configure_file(${CMAKE_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles
               @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_GENERATOR DEB)
include(CPack)
