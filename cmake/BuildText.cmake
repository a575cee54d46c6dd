# The build text a log and the zip's name carry: the version and the commit
# it was built from, so that a bug report tells a build of main from the
# release. Read from git at configure time, never from the clock, so that
# two builds of one commit are the same bytes:
#   VERSION                    a commit tagged vVERSION, unchanged
#   VERSION+abcdef0            any other commit (its hash's first 7 digits)
#   VERSION+abcdef0.dirty      uncommitted changes to tracked files
#   VERSION                    no git, or a source tree that is no checkout
# A run as a script prints it, for the tests:
#   cmake -DSOURCE=DIR -DVERSION=4.0.0 -P cmake/BuildText.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(tervane_build_text out source version)
  set(${out} "${version}" PARENT_SCOPE)
  find_program(TERVANE_GIT git NO_CACHE)
  if(NOT TERVANE_GIT)
    message(NOTICE "Tervane: git is missing, so the build text is the version alone: ${version}")
    return()
  endif()
  # The checkout must be this tree, not a folder above it that holds one.
  execute_process(COMMAND ${TERVANE_GIT} -C ${source} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${source}" real_source)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
  endif()
  if(failed OR NOT top STREQUAL real_source)
    message(NOTICE "Tervane: the source tree is no git checkout, so the build text is the version alone: ${version}")
    return()
  endif()
  execute_process(COMMAND ${TERVANE_GIT} -C ${source} rev-parse HEAD
    OUTPUT_VARIABLE commit RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed)
    message(NOTICE "Tervane: the checkout has no commit yet, so the build text is the version alone: ${version}")
    return()
  endif()
  # No optional locks: configuring never rewrites the index.
  execute_process(COMMAND ${TERVANE_GIT} --no-optional-locks -C ${source} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${TERVANE_GIT} -C ${source} tag --points-at HEAD
    OUTPUT_VARIABLE tags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" tags "${tags}")
  if(changes STREQUAL "" AND "v${version}" IN_LIST tags)
    return()
  endif()
  string(SUBSTRING "${commit}" 0 7 short)
  set(text "${version}+${short}")
  if(NOT changes STREQUAL "")
    string(APPEND text ".dirty")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tervane_build_text(text "${SOURCE}" "${VERSION}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${text}")
endif()
