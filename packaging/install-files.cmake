# Run by "cmake --install" and by cpack (which installs with the prefix
# /usr): writes the unit and the man pages for the prefix of this
# installation, so that they name the paths where the files really are, and
# installs them with the socket unit and the environment file; under the
# system's prefix, also the Debian package's changelog and lintian
# overrides. The caller sets DHGREET_PACKAGING_DIR, DHGREET_STAGING_DIR,
# DHGREET_MAN_PAGES, DHGREET_GZIP, DHGREET_MAN_DATE, DHGREET_BUILD_VERSION,
# DHGREET_DOCDIR and DHGREET_DOC_OUT.
include(${DHGREET_PACKAGING_DIR}/paths.cmake)
dhgreet_installed_paths(${CMAKE_INSTALL_PREFIX})

file(REMOVE_RECURSE ${DHGREET_STAGING_DIR})
configure_file(${DHGREET_PACKAGING_DIR}/dhgreetd.service.in ${DHGREET_STAGING_DIR}/dhgreetd.service @ONLY)
file(INSTALL ${DHGREET_STAGING_DIR}/dhgreetd.service ${DHGREET_PACKAGING_DIR}/dhgreetd.socket
     DESTINATION ${CMAKE_INSTALL_PREFIX}/${DHGREETD_UNIT_DIR})
file(INSTALL ${DHGREET_PACKAGING_DIR}/dhgreetd.default DESTINATION ${DHGREETD_ENVIRONMENT_DIR}
     RENAME dhgreetd)

# Man pages, compressed as Debian installs them.
foreach(page ${DHGREET_MAN_PAGES})
  string(REGEX REPLACE ".*\\." "" section ${page})
  configure_file(${DHGREET_PACKAGING_DIR}/man/${page}.in ${DHGREET_STAGING_DIR}/${page} @ONLY)
  execute_process(COMMAND ${DHGREET_GZIP} -9 -n -c ${DHGREET_STAGING_DIR}/${page}
                  OUTPUT_FILE ${DHGREET_STAGING_DIR}/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL ${DHGREET_STAGING_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_PREFIX}/${DHGREET_MANDIR}/man${section})
endforeach()

if(DHGREET_SYSTEM_PREFIX)
  file(INSTALL ${DHGREET_DOC_OUT}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_PREFIX}/${DHGREET_DOCDIR})
  file(INSTALL ${DHGREET_PACKAGING_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_PREFIX}/share/lintian/overrides
       RENAME dhgreet)
endif()
