# quorvel_warnings: the project's warning set, linked by every target of ours.
add_library(quorvel_warnings INTERFACE)
target_compile_options(quorvel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(QUORVEL_WERROR)
  target_compile_options(quorvel_warnings INTERFACE -Werror)
endif()

# Globs one module's sources; CONFIGURE_DEPENDS picks up new files without a manual re-run of CMake.
function(quorvel_glob out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  list(SORT _files)
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
