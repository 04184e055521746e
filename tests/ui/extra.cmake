# The end-to-end runs of the built program under its own X server: a program of
# their own, each case registered as one test so that it carries the e2e label
# beside ui and a watchdog timeout.
add_executable(duv_ui_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/ui/window_end_to_end.cpp
                                ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers/silent_resolver.cpp)
target_link_libraries(duv_ui_e2e_tests PRIVATE duv_test_support GTest::gtest GTest::gtest_main)
target_include_directories(duv_ui_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers)
add_dependencies(duv_ui_e2e_tests duvurav)
foreach(e2e_case
    WindowEndToEnd.ToneAndPlayThroughTheWindowReachTheReceiverAndClosingDuringASessionExitsCleanly
    WindowEndToEnd.BrowsedFilePlaysToItsEndAtTheReceiver
    WindowEndToEnd.ClosingTheWindowWhileATonePlaysExitsWithinTwoSeconds
    WindowEndToEnd.ClosingTheWindowWhenTheReceiverFellSilentExitsWithinTwoSeconds
    WindowEndToEnd.ClosingTheWindowWhenTheReceiverNeverAnswersTeardownExitsWithinTwoSeconds
    WindowEndToEnd.ClosingTheWindowWhileConnectingToAMuteReceiverExitsWithinTwoSeconds
    WindowEndToEndNamespace.ClosingTheWindowDuringAHostNameLookupThatNeverReturnsExitsWithinTwoSeconds)
  add_test(NAME ${e2e_case}
    COMMAND duv_ui_e2e_tests --gtest_filter=${e2e_case}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(${e2e_case} PROPERTIES
    LABELS "ui;e2e"
    TIMEOUT 180
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan.supp")
endforeach()
