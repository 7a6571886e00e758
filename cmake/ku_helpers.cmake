# Build helpers shared by the library, the platform layers, tests and benchmarks.

# Sanitizers apply to every target, platform stand-ins included, so that
# instrumented and uninstrumented code never mix in one process.
macro(ku_apply_sanitizer)
  if(KU_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  elseif(KU_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(NOT KU_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KU_SANITIZE must be empty, address or thread, not '${KU_SANITIZE}'")
  endif()
endmacro()

# Our own code builds warning-free, with the warnings that catch a hidden
# name, a function no header declares, a const or volatile cast away, an
# undefined macro tested, a polymorphic base without a virtual destructor
# and a cast to the type an expression already has.
function(ku_own_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wmissing-declarations
    -Wcast-qual -Wundef $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wuseless-cast>)
endfunction()

# Environment every test process gets: sanitizer settings that make failures
# fatal and readable, and the suppressions for Boost.Log's uninstrumented queue.
set(KU_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")

# ku_add_test(<name> <sources>... [LIBS <libs>...] [ENV <VAR=value>...])
# One executable per test file: process-wide state (hooks, environment read
# once, the logging core) never leaks from one file's tests into another's.
# ENV adds variables to the environment the tests run in.
function(ku_add_test name)
  cmake_parse_arguments(ARG "" "" "LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  ku_own_target(${name})
  target_link_libraries(${name} PRIVATE qzku GTest::gmock_main ${ARG_LIBS})
  # Shared test helpers: #include "support/<name>.hpp".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Symbolic stack frames name functions of the executable only when exported.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  # The tests run through env with their variables: gtest_discover_tests
  # flattens a list-valued ENVIRONMENT property, which would keep only the
  # first variable.
  find_program(KU_ENV_PROGRAM env REQUIRED)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
                        "${KU_ENV_PROGRAM};${KU_TEST_ENVIRONMENT};${ARG_ENV}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# ku_platform_library(<target> <sources>...)
# A platform layer's shared library, from the layer's folder: public headers
# in include/, registered so that libqzku links it and the install step
# copies its headers. Installed libraries find each other through $ORIGIN.
function(ku_platform_library target)
  if(KU_FUZZ)
    add_library(${target} STATIC ${ARGN})  # for the fuzz targets, see ../CMakeLists.txt
  else()
    add_library(${target} SHARED ${ARGN})
  endif()
  ku_own_target(${target})
  set_target_properties(${target} PROPERTIES VERSION 1.0.0 SOVERSION 1 INSTALL_RPATH "$ORIGIN")
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  set_property(GLOBAL APPEND PROPERTY KU_PLATFORM_LIBS ${target})
  set_property(GLOBAL APPEND PROPERTY KU_PLATFORM_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/include)
endfunction()
