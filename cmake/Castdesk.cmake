# Helpers shared by every folder.

# Adds each direct sub-folder of the current folder that has a CMakeLists.txt.
function(castdesk_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# castdesk_test_environment(out): the environment every test registered by
# castdesk_test gets. Tests get the simulated sound devices unless they
# choose a model themselves, so a desktop's own sound server does not leak
# into them, and the simulated cameras, so a machine's own camera does not
# either. Qt draws without GL, offscreen and on a test's Xvfb alike:
# nothing here needs it, and on some processors Mesa's software driver keeps
# a block to the end that LeakSanitizer reports.
function(castdesk_test_environment out)
  set(${out}
      "CASTDESK_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
      "CASTDESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "CASTDESK_AUDIO_MODEL=simulated"
      "CASTDESK_CAMERA_MODEL=simulated"
      "QT_QPA_OFFSCREEN_NO_GLX=1"
      "QT_XCB_GL_INTEGRATION=none"
      PARENT_SCOPE)
endfunction()

# castdesk_watchdog_seconds(out timeout): when a test's own watchdog fires,
# a little before ctest's limit, so that its stacks are printed in time (a
# busy machine slows the stack printer too).
function(castdesk_watchdog_seconds out timeout)
  math(EXPR margin "${timeout} / 8")
  if(margin LESS 15)
    set(margin 15)
  endif()
  math(EXPR seconds "${timeout} - ${margin}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# castdesk_world_program(target): a test program with a main of its own (a
# Qt Test program) gets the world and the watchdog of the castdesk_test
# programs (tests/fixtures/world/world.h).
function(castdesk_world_program target)
  target_link_libraries(${target} PRIVATE castdesk_test_world_entry)
endfunction()

# castdesk_watchdog(test ...): the watchdog of each test's program fires a
# little before its TIMEOUT (set before this call), prints where every thread
# is and fails the test.
function(castdesk_watchdog)
  foreach(test ${ARGN})
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      message(FATAL_ERROR "castdesk_watchdog: ${test} has no TIMEOUT")
    endif()
    castdesk_watchdog_seconds(seconds ${timeout})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "CASTDESK_TEST_WATCHDOG_S=${seconds}")
  endforeach()
endfunction()

# The cases of a test program that filter matches, named prefix + case.
# gtest_discover_tests flattens a list among its PROPERTIES (only the first
# entry stays the value), so labels and environment are set by a file that
# ctest reads after the one that adds the discovered tests. serial: run each
# case alone.
function(_castdesk_discover name prefix filter labels environment timeout serial)
  string(MAKE_C_IDENTIFIER "${name}_${prefix}tests" list)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${prefix}"
    TEST_FILTER "${filter}"
    TEST_LIST ${list}
    PROPERTIES TIMEOUT ${timeout})
  set(properties ${CMAKE_CURRENT_BINARY_DIR}/${list}.cmake)
  file(CONFIGURE OUTPUT ${properties} CONTENT [==[
foreach(test IN LISTS @list@)
  set_tests_properties("${test}" PROPERTIES
    LABELS [=[@labels@]=]
    ENVIRONMENT [=[@environment@]=]
    RUN_SERIAL @serial@)
endforeach()
]==] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endfunction()

# castdesk_test(NAME name SOURCES ... LIBS ... [LABELS unit|integration|slow] [TIMEOUT s]
#               [ENVIRONMENT NAME=value ...] [PIPEWIRE gtest-filter])
# One GoogleTest executable; each test case becomes its own CTest test, with
# the environment above (and ENVIRONMENT besides). Its main gives each test
# process folders of its own and a watchdog (tests/fixtures/world). The cases
# that PIPEWIRE
# matches (those that start the private sound server) run a second time as
# "pipewire:<case>" against PipeWire, labelled pipewire as well.
include(GoogleTest)
find_package(GTest REQUIRED)
function(castdesk_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PIPEWIRE" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock castdesk_test_world)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  castdesk_test_environment(environment)
  castdesk_watchdog_seconds(watchdog ${T_TIMEOUT})
  list(APPEND environment "CASTDESK_TEST_WATCHDOG_S=${watchdog}" ${T_ENVIRONMENT})
  _castdesk_discover(${T_NAME} "" "*" "${T_LABELS}" "${environment}" ${T_TIMEOUT} FALSE)
  if(T_PIPEWIRE)
    # PipeWire hands a client only a few milliseconds of buffer: beside other
    # tests its clients starve, so these cases run alone.
    _castdesk_discover(${T_NAME} "pipewire:" "${T_PIPEWIRE}" "${T_LABELS};pipewire"
                       "${environment};CASTDESK_TEST_SOUND_SERVER=pipewire" ${T_TIMEOUT} TRUE)
  endif()
endfunction()

# castdesk_fuzz_target(NAME name SOURCES ... [LIBS ...] [INSTRUMENT ...] CORPUS folder [OPTIONS "flags"])
# A libFuzzer program (clang with CASTDESK_FUZZ only). CORPUS is its seed
# folder relative to the source root; OPTIONS are extra libFuzzer flags for
# the runs of scripts/fuzz. INSTRUMENT names libraries whose code gives
# coverage feedback too, not only the entry point.
function(castdesk_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS;OPTIONS" "SOURCES;LIBS;INSTRUMENT" ${ARGN})
  if(NOT CASTDESK_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  foreach(library ${F_INSTRUMENT})
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
  if(NOT TARGET castdesk_fuzz)
    add_custom_target(castdesk_fuzz)
  endif()
  add_dependencies(castdesk_fuzz ${F_NAME})
  string(STRIP "${F_NAME} ${F_CORPUS} ${F_OPTIONS}" line)
  set_property(GLOBAL APPEND PROPERTY CASTDESK_FUZZ_TARGETS "${line}")
endfunction()

# Writes build/<dir>/fuzz_targets.txt for scripts/fuzz: one line per target,
# "name corpus options".
function(castdesk_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY CASTDESK_FUZZ_TARGETS)
  string(REPLACE ";" "\n" lines "${targets}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${lines}\n")
endfunction()

# clang links its sanitizer runtimes into programs only: a shared library
# leaves their symbols to the program that loads it, which --no-undefined
# would refuse. With clang's sanitizers the check is left out.
function(castdesk_allow_sanitizer_symbols directory)
  if(NOT CASTDESK_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      get_target_property(options ${target} LINK_OPTIONS)
      if(options)
        list(REMOVE_ITEM options "-Wl,--no-undefined")
        set_property(TARGET ${target} PROPERTY LINK_OPTIONS "${options}")
      endif()
    endif()
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    castdesk_allow_sanitizer_symbols(${child})
  endforeach()
endfunction()

# castdesk_export_only(target mapfile): the library exports exactly the
# names of its version script; everything else, the linker's own symbols
# included, stays local.
function(castdesk_export_only target map)
  get_filename_component(map ${map} ABSOLUTE)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# castdesk_never_unload(target): the library stays mapped once loaded, as the
# system library it stands in for does. Its process-wide models are never
# destroyed (threads may use them while statics end), so a library that
# went away with the plug-in that loaded it would take them out of reach.
function(castdesk_never_unload target)
  target_link_options(${target} PRIVATE -Wl,-z,nodelete)
endfunction()
