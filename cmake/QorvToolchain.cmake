# Compiler cache, warnings and sanitizer flags shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# No compiled text names the folder of the clone: `__FILE__` (the log macro, the test framework's
# assertions) and the debug line tables say paths from the top of the tree. With CCACHE_BASEDIR and
# CCACHE_NOHASHDIR (scripts/env.sh), the cache then serves every clone of the tree, wherever it
# lies and however it is reached (a link to it): the cache keeps these options out of its key.
# A build folder outside the tree gets its own map (a unity batch sits there and includes sources).
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
string(FIND "${CMAKE_BINARY_DIR}/" "${CMAKE_SOURCE_DIR}/" _qorv_binary_in_source)
if(NOT _qorv_binary_in_source EQUAL 0)
  add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()
# Light optimisation and line tables only: keeps the large generated schema code quick to build.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1" CACHE STRING "" FORCE)

set(QORV_WARNINGS -Wall -Wextra)
# A clean build prints no warning: CI builds with these same flags and fails when the build's output
# holds one (.ci/run), so that CI and developers' builds share the compiler cache. A developer may
# still make every warning an error, the schema compiler's too (cmake/QorvProtoc.cmake).
option(QORV_WARNINGS_AS_ERRORS "Make compiler and schema compiler warnings errors" OFF)
if(QORV_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

if(QORV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # With the use-after-scope poisoning on, GCC 12 (GCC bug 105616) reports that std::regex's
  # states may be read uninitialized, inside the standard library, in every source that builds a regex;
  # the same sources at the same level print nothing without that poisoning. The plain build, which CI
  # builds, keeps the warning for our own code.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
elseif(QORV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # The system protobuf's map field layout, not the instrumented one (see the header).
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/tsan_protobuf_abi.h>")
  add_link_options(-fsanitize=thread)
elseif(NOT QORV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QORV_SANITIZE must be empty, address or thread")
endif()
