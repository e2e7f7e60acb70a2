# Instrumentation of the fuzz build: every library of ours gets libFuzzer's coverage hooks and the
# sanitizers, so a fault anywhere under a parser is reported where it happens. Included before any
# target is defined.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEL_FUZZ needs clang for libFuzzer: configure with the \"fuzz\" preset")
endif()
# clang 14 cannot emit the function sanitizer's prologue data next to the coverage sections of a
# coroutine ("Cannot represent a difference across sections"), and most of our I/O is coroutines;
# the rest of UndefinedBehaviorSanitizer stays on.
add_compile_options(-fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
