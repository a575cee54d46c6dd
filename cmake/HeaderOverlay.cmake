# Debian's -dev packages are built for Linux: the cross compiler sees only the
# header folders of the few libraries used header-only, never /usr/include.
function(tervane_header_overlay out_dir)
  file(MAKE_DIRECTORY "${out_dir}")
  foreach(lib spdlog fmt)
    if(NOT EXISTS "/usr/include/${lib}")
      message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/bootstrap")
    endif()
    file(CREATE_LINK "/usr/include/${lib}" "${out_dir}/${lib}" SYMBOLIC)
  endforeach()
endfunction()
