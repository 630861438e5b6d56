# zarn_test(NAME name SOURCES a.cpp ... LIBS lib ...): one GoogleTest program run by CTest.
# Each test program links the shared test support (temporary folders, fixtures path).
if(ZARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Paths of the build tree as the test programs see them: under Wine the build machine's root is
# drive Z:. Prefix compiled-in paths with it ("${ZARN_TREE_DRIVE}$<TARGET_FILE:x>").
set(ZARN_TREE_DRIVE "")
if(WIN32)
  set(ZARN_TREE_DRIVE "Z:")
endif()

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
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_NAME})
endfunction()
