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

# GCC 12 pairs the aligned allocation of Asio's coroutine frames with the wrong delete and reports
# -Wmismatched-new-delete in every file that awaits a child process or an HTTP request; the pairing is
# correct (Asio allocates and frees through its own recycling allocator). Later GCC releases no longer
# report it, so only the versions that misread it lose the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 11
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quorvel_warnings INTERFACE -Wno-mismatched-new-delete)
endif()

# The telemetry profiler walks frame pointers from a signal handler (no unwinder is safe there), so
# every function of ours keeps its frame pointer; the cost is one register, measured in bench/.
add_compile_options(-fno-omit-frame-pointer)
