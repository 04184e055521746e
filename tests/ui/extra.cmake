# The end-to-end run of the built program under its own X server: a program of
# its own, registered as one test so that it carries the e2e label beside ui
# and a watchdog timeout.
add_executable(duv_ui_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/ui/window_end_to_end.cpp)
target_link_libraries(duv_ui_e2e_tests PRIVATE duv_test_support GTest::gtest GTest::gtest_main)
add_dependencies(duv_ui_e2e_tests duvurav)
add_test(NAME WindowEndToEnd COMMAND duv_ui_e2e_tests WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
set_tests_properties(WindowEndToEnd PROPERTIES
  LABELS "ui;e2e"
  TIMEOUT 180
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan.supp")
