# duv_discover_tests(target label): registers every GoogleTest test of the
# program with CTest, as gtest_discover_tests does, except that a few suites
# share one CTest test run by one process: every process start of a sanitizer
# build loads the whole GTK, FFmpeg and sound stack, which costs more than
# most suites themselves. The list is read from the built program after every
# build (see test_tables_discover.cmake).
function(duv_discover_tests target label)
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  list(JOIN DUV_TWO_CORE_SUITES "," two_core_suites)
  list(JOIN DUV_LONG_SUITES "," long_suites)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "TESTS_FILE=${tests_file}"
            -D "LABEL=${label}"
            -D "WORKING_DIR=${PROJECT_BINARY_DIR}"
            -D "LSAN_SUPPRESSIONS=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp"
            -D "SPLIT_CONCURRENCY=${DUV_TSAN}"
            -D "TWO_CORE_SUITES=${two_core_suites}"
            -D "LONG_SUITES=${long_suites}"
            -P "${PROJECT_SOURCE_DIR}/cmake/test_tables_discover.cmake"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
