# Read by cpack for each generator. Without dpkg-shlibdeps CPack would build
# a package with no Depends at all, which installs but may not run: refuse.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(DHGREET_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT DHGREET_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found: install dpkg-dev, which works out the package's dependencies")
  endif()
endif()
