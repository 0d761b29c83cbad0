# Service files, man pages and the Debian package (cpack -G DEB).
#
# "cmake --install" installs under the build tree's prefix (CMake's usual
# /usr/local unless -DCMAKE_INSTALL_PREFIX says otherwise, or --prefix at
# install time); the Debian package always installs under /usr, with its
# environment file in /etc/default, whatever the build tree's prefix. The
# unit and the man pages name installed paths, so they are written when
# they are installed, for the prefix of that installation
# (packaging/install-files.cmake, with the paths of packaging/paths.cmake).

include(GNUInstallDirs)

set(DHGREET_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(DHGREET_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
set(DHGREET_DOC_OUT ${DHGREET_PACKAGING_OUT}/doc)
include(${DHGREET_PACKAGING_DIR}/paths.cmake)
# The io_uring sibling's folder under the prefix, where it is built.
set(DHGREET_SIBLING_INSTALLED_DIR "")
if(DHGREET_IO_URING)
  set(DHGREET_SIBLING_INSTALLED_DIR ${DHGREET_SIBLING_DIR})
endif()

# The unit and man pages for the build tree's prefix, in the build tree:
# what the tests check and what "man -l" shows before installing.
dhgreet_installed_paths(${CMAKE_INSTALL_PREFIX})
configure_file(${DHGREET_PACKAGING_DIR}/dhgreetd.service.in
               ${DHGREET_PACKAGING_OUT}/dhgreetd.service @ONLY)

# Man pages, compressed as Debian installs them. Their date is the day of
# the configure, or SOURCE_DATE_EPOCH's where it is set (reproducible
# builds, Debian's own packaging).
string(TIMESTAMP DHGREET_MAN_DATE "%Y-%m-%d" UTC)
find_program(DHGREET_GZIP gzip REQUIRED)
set(DHGREET_MAN_PAGES dhgreetd.8 dhgreet.1)
if(TARGET dhgreet-bench)
  list(APPEND DHGREET_MAN_PAGES dhgreet-bench.1)
endif()
set(DHGREET_MAN_OUTPUTS)
foreach(page ${DHGREET_MAN_PAGES})
  string(REGEX REPLACE ".*\\." "" section ${page})
  configure_file(${DHGREET_PACKAGING_DIR}/man/${page}.in ${DHGREET_PACKAGING_OUT}/man/${page} @ONLY)
  add_custom_command(
    OUTPUT ${DHGREET_PACKAGING_OUT}/man/${page}.gz
    COMMAND ${DHGREET_GZIP} -9 -n -c ${DHGREET_PACKAGING_OUT}/man/${page} > ${DHGREET_PACKAGING_OUT}/man/${page}.gz
    DEPENDS ${DHGREET_PACKAGING_OUT}/man/${page}
    VERBATIM)
  list(APPEND DHGREET_MAN_OUTPUTS ${DHGREET_PACKAGING_OUT}/man/${page}.gz)
endforeach()
add_custom_target(dhgreet_man ALL DEPENDS ${DHGREET_MAN_OUTPUTS})

install(CODE "
  set(DHGREET_PACKAGING_DIR \"${DHGREET_PACKAGING_DIR}\")
  set(DHGREET_STAGING_DIR \"${DHGREET_PACKAGING_OUT}/installed\")
  set(DHGREET_MAN_PAGES \"${DHGREET_MAN_PAGES}\")
  set(DHGREET_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(DHGREET_GZIP \"${DHGREET_GZIP}\")
  set(DHGREET_BUILD_VERSION \"${DHGREET_BUILD_VERSION}\")
  set(DHGREET_MAN_DATE \"${DHGREET_MAN_DATE}\")
  set(DHGREET_SIBLING_INSTALLED_DIR \"${DHGREET_SIBLING_INSTALLED_DIR}\")
  set(DHGREET_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(DHGREET_DOC_OUT \"${DHGREET_DOC_OUT}\")
  include(\"${DHGREET_PACKAGING_DIR}/install-files.cmake\")
")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dhgreet)
set(CPACK_PACKAGE_VENDOR "dhgreet developers")
# The Maintainer field: whoever builds and ships the package names
# themselves (-DDHGREET_PACKAGE_CONTACT="Name <address>").
set(DHGREET_PACKAGE_CONTACT "dhgreet maintainers <maintainers@users.noreply.c-seed-0a1f4bfa.example>"
    CACHE STRING "The Debian package's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${DHGREET_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${DHGREET_BUILD_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(DHGREET_DEBIAN_VERSION ${DHGREET_BUILD_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

# share/doc/dhgreet: the copyright file in Debian's machine-readable format,
# its licence's terms and copyright line taken from LICENSE; the changes
# users see (CHANGELOG.md, as changelog.gz); and, under the system's prefix
# (packaging/install-files.cmake), the package's changelog, one entry for
# this build, dated at its commit (at SOURCE_DATE_EPOCH where that is set,
# at the configure outside git).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the terms")
endif()
set(DHGREET_COPYRIGHT ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" licence)
# One space in, an empty line as " ."
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " DHGREET_LICENCE_TERMS " ${licence}")
configure_file(${DHGREET_PACKAGING_DIR}/copyright.in ${DHGREET_DOC_OUT}/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

dhgreet_commit_time(${PROJECT_SOURCE_DIR} commit_time)
set(DHGREET_COMMIT_NOTE "")
if(commit_time)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(DHGREET_COMMIT_NOTE ",\n    built from commit ${commit}")
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH where it is set.
if(commit_time AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  string(TIMESTAMP DHGREET_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  string(TIMESTAMP DHGREET_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${DHGREET_PACKAGING_DIR}/changelog.Debian.in ${DHGREET_DOC_OUT}/changelog.Debian @ONLY)

set(DHGREET_DOC_OUTPUTS ${DHGREET_DOC_OUT}/changelog.Debian.gz ${DHGREET_DOC_OUT}/changelog.gz)
add_custom_command(
  OUTPUT ${DHGREET_DOC_OUT}/changelog.Debian.gz
  COMMAND ${DHGREET_GZIP} -9 -n -c ${DHGREET_DOC_OUT}/changelog.Debian > ${DHGREET_DOC_OUT}/changelog.Debian.gz
  DEPENDS ${DHGREET_DOC_OUT}/changelog.Debian
  VERBATIM)
add_custom_command(
  OUTPUT ${DHGREET_DOC_OUT}/changelog.gz
  COMMAND ${DHGREET_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${DHGREET_DOC_OUT}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
add_custom_target(dhgreet_doc ALL DEPENDS ${DHGREET_DOC_OUTPUTS})
install(FILES ${DHGREET_DOC_OUT}/copyright ${DHGREET_DOC_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Diffie-Hellman key-agreement server that sends an encrypted greeting")
set(CPACK_PACKAGE_DESCRIPTION "\
dhgreetd runs one anonymous Diffie-Hellman exchange over a fixed 768-bit
group with every TCP client, derives an AES-128 key from the shared secret
with SHA-256 and sends a fixed greeting encrypted under it. The package also
holds the dhgreet client, which checks a server in one command, and a
hardened systemd service with an optional socket unit, neither enabled on
installation.")
# The package's own paths: /usr and /etc, whatever the build tree's prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the programs' shared libraries (libgmp, libssl,
# libsystemd, libc, libstdc++), as dpkg-shlibdeps from dpkg-dev finds them,
# after init-system-helpers, whose deb-systemd-helper and deb-systemd-invoke
# the maintainer scripts run (the version debhelper asks for them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build is packaged for its target, not for the machine it ran on.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PROJECT_CONFIG_FILE ${DHGREET_PACKAGING_DIR}/cpack-options.cmake)
# The environment file is the administrator's: upgrades keep their edits.
file(WRITE ${DHGREET_PACKAGING_OUT}/conffiles "/etc/default/dhgreetd\n")
# The maintainer scripts reload a running systemd; they do not enable the
# service.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${DHGREET_PACKAGING_OUT}/conffiles
    ${DHGREET_PACKAGING_DIR}/debian/postinst ${DHGREET_PACKAGING_DIR}/debian/prerm
    ${DHGREET_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
