# The stop judge's fault rows under the very host stalls its excuse is for:
# the test program frozen whole for up to 1.2 s about every second (root and
# the cgroup v1 freezer, as the tool needs).
add_test(NAME ThreadTimerUnderHostStalls
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/with_host_stalls --every 1 --longest 1.2 --seed 61 --
                 $<TARGET_FILE:duv_support_tests> --gtest_filter=ThreadTimerUnderHostStalls.*
         WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
set_tests_properties(ThreadTimerUnderHostStalls PROPERTIES LABELS support
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan.supp")
