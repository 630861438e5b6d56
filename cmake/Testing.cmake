# zarn_test(NAME name SOURCES a.cpp ... LIBS lib ...): one GoogleTest program run by CTest.
# Each test program links the shared test support (temporary folders, fixtures path).
# Every test dependency is required: a missing one stops the configure step instead of leaving a
# test program out.
if(ZARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The loopback HTTP servers of the download, connector and operation tests.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Paths of the build tree as the test programs see them: under Wine the build machine's root is
# drive Z:. Prefix compiled-in paths with it ("${ZARN_TREE_DRIVE}$<TARGET_FILE:x>").
set(ZARN_TREE_DRIVE "")
if(WIN32)
  set(ZARN_TREE_DRIVE "Z:")
endif()

# The programs under test keep their per-account state (the rollback floors) here, not in the
# home folder of whoever runs the tests.
set(ZARN_TEST_STATE_DIR "${ZARN_TREE_DRIVE}${CMAKE_BINARY_DIR}/test-state")

function(zarn_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  if(WIN32 AND ARG_NAME IN_LIST ZARN_LINUX_ONLY_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE test_support ${ARG_LIBS} GTest::gmock GTest::gtest_main zarn_warnings)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Each test carries its program's name as a label, so that a run can pick programs (ctest -L).
  if(WIN32)
    # Under Wine every process start costs about a second: the whole program is one CTest entry,
    # without the cases that cannot work there (ZARN_WINE_SKIPPED_TESTS), and it leaves its
    # counts in an XML report for scripts/test-windows.sh.
    zarn_wine_filter(filter ${ARG_NAME})
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} ${filter}
             --gtest_output=xml:${ZARN_TREE_DRIVE}${CMAKE_BINARY_DIR}/test-results/${ARG_NAME}.xml)
    set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_NAME}
                         ENVIRONMENT "ZARN_STATE_DIR=${ZARN_TEST_STATE_DIR}")
  else()
    gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_NAME}
                         ENVIRONMENT "ZARN_STATE_DIR=${ZARN_TEST_STATE_DIR}")
  endif()
endfunction()

# The --gtest_filter that leaves out a program's cases listed in ZARN_WINE_SKIPPED_TESTS
# ("program:Suite.Case" entries; "Suite.*" patterns work too); empty when none is listed.
function(zarn_wine_filter out program)
  set(patterns "")
  foreach(entry IN LISTS ZARN_WINE_SKIPPED_TESTS)
    if(entry MATCHES "^${program}:(.+)$")
      list(APPEND patterns "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(filter "")
  if(patterns)
    list(JOIN patterns ":" joined)
    set(filter "--gtest_filter=-${joined}")
  endif()
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()
