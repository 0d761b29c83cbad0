# The version of a build, one string that orders as Debian (and apt) order
# versions, so that every later build of the same history is an upgrade:
#
#   X.Y.Z                 the commit tagged vX.Y.Z, a release;
#   X.Y.Z+gitN.gHASH      any other commit: N commits in its history (all of
#                         them, not only those since the tag), HASH the
#                         commit's short hash; X.Y.Z is the nearest tag
#                         vX.Y.Z before it, or the project's version where
#                         the history has no such tag;
#   the project's version where there is no git history at all (a source
#                         archive, the container build, which leaves .git out);
#   -DDHGREET_VERSION=... whatever a packager sets.
#
# Counting the whole history makes a build's version the same whether or not
# the clone has the tags, and a build after a release sorts above it
# (1.0.0 < 1.0.0+git313.g...); a release must therefore raise the project's
# version (project() in CMakeLists.txt) and be tagged v<that version>, so
# that it sorts above the builds before it. A shallow clone's history is cut
# short: its count, and so its place in the order, is wrong, and the
# configure says so.
#
# Used by the package's version, the Windows zip's name, dhgreetd's
# dhgreet_build_info and the man pages. Also runs as a script, which prints
# the version of the clone at SOURCE_DIR (the packaging tests use it):
#   cmake -DSOURCE_DIR=dir -DBASE_VERSION=1.0.0 [-DDHGREET_VERSION=...] -P version.cmake

# Sets `out` to TRUE where `source_dir` is the top of a git clone that git
# can read, FALSE otherwise: only the history of these sources counts, not
# that of a repository that happens to hold them (an unpacked archive inside
# another clone), nor one that git refuses (another user's, unless it is a
# safe.directory).
function(dhgreet_own_git source_dir out)
  set(${out} FALSE PARENT_SCOPE)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    return()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0)
    file(REAL_PATH ${source_dir} real_source)
    file(REAL_PATH ${top} real_top)
    if(real_source STREQUAL real_top)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Sets `out` to the version of the sources at `source_dir`, whose project
# version is `base`.
function(dhgreet_compute_version source_dir base out)
  set(version ${base})
  dhgreet_own_git(${source_dir} own)
  set(status 1)
  if(own)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} rev-list --count HEAD
                    OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  endif()
  if(status EQUAL 0)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} rev-parse --short=7 HEAD
                    OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # The nearest release tag, and how far HEAD is from it.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} describe --tags --long
                            --match "v[0-9]*.[0-9]*.[0-9]*" HEAD
                    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(distance "")
    if(described MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)-([0-9]+)-g")
      set(version ${CMAKE_MATCH_1})
      set(distance ${CMAKE_MATCH_2})
    endif()
    if(NOT distance STREQUAL "0")
      set(version "${version}+git${count}.g${hash}")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} rev-parse --is-shallow-repository
                    OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(shallow STREQUAL "true")
      message(WARNING "a shallow clone: the version ${version} counts only the ${count} commits fetched, "
                      "so it may sort below earlier builds (git fetch --unshallow, or -DDHGREET_VERSION=...)")
    endif()
  endif()
  set(${out} ${version} PARENT_SCOPE)
endfunction()

# Sets `out` to the time of HEAD's commit in seconds since 1970 (what
# SOURCE_DATE_EPOCH holds), or to "" outside git.
function(dhgreet_commit_time source_dir out)
  set(time "")
  dhgreet_own_git(${source_dir} own)
  if(own)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} log -1 --format=%ct HEAD
                    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(${out} "${time}" PARENT_SCOPE)
endfunction()

# The files whose change moves HEAD or the tags, for CMAKE_CONFIGURE_DEPENDS:
# a commit, checkout or tag configures the build again, and so renames it.
function(dhgreet_version_inputs source_dir out)
  set(inputs "")
  dhgreet_own_git(${source_dir} own)
  if(own)
    foreach(path HEAD logs/HEAD packed-refs refs/tags)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} rev-parse --path-format=absolute --git-path ${path}
                      OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
      if(status EQUAL 0 AND EXISTS "${file}")
        list(APPEND inputs "${file}")
      endif()
    endforeach()
  endif()
  set(${out} "${inputs}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DHGREET_VERSION)
    set(version ${DHGREET_VERSION})
  else()
    dhgreet_compute_version(${SOURCE_DIR} ${BASE_VERSION} version)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${version})
endif()
