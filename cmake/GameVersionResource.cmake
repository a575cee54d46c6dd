# The version resource of a program that stands in for the game: the
# framework reads the game's version from it, and the address library file
# is named for it.
set(TERVANE_SIM_GAME_VERSION "1.7.23.0" CACHE STRING "the ProductVersion of the simulated game")
string(REPLACE "." "," TERVANE_SIM_GAME_VERSION_COMMAS "${TERVANE_SIM_GAME_VERSION}")

function(tervane_game_version_resource target description)
  set(TERVANE_RC_DESCRIPTION "${description}")
  set(TERVANE_RC_INTERNAL_NAME "${target}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}_version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/game_version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
