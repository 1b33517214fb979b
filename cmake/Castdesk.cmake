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

# castdesk_test(NAME name SOURCES ... LIBS ... [LABELS unit|integration|slow] [TIMEOUT s])
# One GoogleTest executable; each test case becomes its own CTest test.
# Tests get the simulated sound devices unless they choose a model themselves,
# so a desktop's own sound server does not leak into them, and the simulated
# cameras, so a machine's own camera does not either.
include(GoogleTest)
find_package(GTest REQUIRED)
function(castdesk_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "CASTDESK_BIN_DIR=${CMAKE_BINARY_DIR}/bin;CASTDESK_SOURCE_DIR=${PROJECT_SOURCE_DIR};CASTDESK_AUDIO_MODEL=simulated;CASTDESK_CAMERA_MODEL=simulated")
endfunction()
