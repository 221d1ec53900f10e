# A module is a static library of every .cpp in its folder (CONFIGURE_DEPENDS, so
# adding a file needs no edit here); sources passed as EXCLUDE are left out.
function(corvane_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  set(scope PUBLIC)
  if(sources OR ARG_EXTRA_SOURCES)
    add_library(${name} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
endfunction()

# One GoogleTest executable per test folder, registered with CTest test by test.
# Tests find the built programs and the source tree through these definitions;
# PROGRAMS names the programs (corvane, brantel) a suite runs, so they are built first;
# PROPERTIES are extra CTest properties for every test of the suite (for example
# RESOURCE_LOCK port_9222 for suites that use the fixed debugging port).
function(corvane_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;PROGRAMS;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    CORVANE_EXE="$<TARGET_FILE:corvane>"
    BRANTEL_EXE="$<TARGET_FILE:brantel>")
  if(ARG_PROGRAMS)
    add_dependencies(${name} ${ARG_PROGRAMS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${ARG_PROPERTIES})
endfunction()
