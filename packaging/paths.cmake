# The paths that the unit and the man pages name, for an installation under
# `prefix`: the programs in prefix/bin, the units in prefix/lib/systemd/system
# and the environment file in /etc/default when the prefix is /usr (as the
# Debian package installs it), prefix/etc/default otherwise. Read at
# configure time (for the copies the tests check) and at install time (for
# the files installed), so both follow the same rule.
macro(dhgreet_installed_paths prefix)
  set(DHGREETD_EXECUTABLE ${prefix}/bin/dhgreetd)
  set(DHGREETD_UNIT_DIR lib/systemd/system)
  set(DHGREETD_UNIT_FILE ${prefix}/${DHGREETD_UNIT_DIR}/dhgreetd.service)
  set(DHGREETD_SOCKET_FILE ${prefix}/${DHGREETD_UNIT_DIR}/dhgreetd.socket)
  # The system's prefix, the package's, also gets the Debian package's own
  # files (its changelog and lintian overrides).
  if("${prefix}" STREQUAL "/usr" OR "${prefix}" STREQUAL "/usr/" OR "${prefix}" STREQUAL "/")
    set(DHGREETD_ENVIRONMENT_DIR /etc/default)
    set(DHGREET_SYSTEM_PREFIX TRUE)
  else()
    set(DHGREETD_ENVIRONMENT_DIR ${prefix}/etc/default)
    set(DHGREET_SYSTEM_PREFIX FALSE)
  endif()
  set(DHGREETD_ENVIRONMENT_FILE ${DHGREETD_ENVIRONMENT_DIR}/dhgreetd)
  # The io_uring sibling (in DHGREET_SIBLING_INSTALLED_DIR, empty where the
  # build has none): a FILES entry of dhgreetd(8), or nothing.
  set(DHGREETD_SIBLING_ENTRY "")
  if(DHGREET_SIBLING_INSTALLED_DIR)
    set(DHGREETD_SIBLING_ENTRY ".TP\n.I ${prefix}/${DHGREET_SIBLING_INSTALLED_DIR}/dhgreetd-io_uring\n\
The server on io_uring, which\n.B dhgreetd\nbecomes at start where the kernel allows io_uring: the same process, with\n\
the same options and environment. Not meant to be run by hand.\n")
  endif()
endmacro()
