# The end-to-end runs of the built program under its own X server: a program of
# their own, each case registered as one test so that it carries the e2e label
# beside ui and a watchdog timeout.
add_executable(duv_ui_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/ui/window_end_to_end.cpp)
target_link_libraries(duv_ui_e2e_tests PRIVATE duv_test_support GTest::gtest GTest::gtest_main)
add_dependencies(duv_ui_e2e_tests duvurav)
# The library a case preloads into the program to hold its worker in a call
# that never returns; plain code, so it loads beside a sanitizer's runtime.
add_library(duv_hold_connect_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/ui/hold_connect_shim.cpp)
target_compile_options(duv_hold_connect_shim PRIVATE -fno-sanitize=all)
target_link_options(duv_hold_connect_shim PRIVATE -fno-sanitize=all)
target_link_libraries(duv_hold_connect_shim PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(duv_ui_e2e_tests duv_hold_connect_shim)
target_compile_definitions(duv_ui_e2e_tests PRIVATE DUV_HOLD_CONNECT_SHIM="$<TARGET_FILE:duv_hold_connect_shim>")
# The cases are read from the source (cmake/gtest_cases.cmake), so that a new
# case cannot be left unregistered: each case is one CTest test; DISABLED_
# cases are not run. A filter that selects no case fails, as a parameterised
# case that nothing instantiates would.
include(${PROJECT_SOURCE_DIR}/cmake/gtest_cases.cmake)
set(e2e_source ${CMAKE_CURRENT_SOURCE_DIR}/ui/window_end_to_end.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${e2e_source})
duv_read_gtest_cases(${e2e_source} e2e_cases e2e_filters)
if(NOT e2e_cases)
  message(FATAL_ERROR "${e2e_source}: no end-to-end case found")
endif()
foreach(e2e_case e2e_filter IN ZIP_LISTS e2e_cases e2e_filters)
  add_test(NAME ${e2e_case}
    COMMAND duv_ui_e2e_tests --gtest_filter=${e2e_filter}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(${e2e_case} PROPERTIES
    LABELS "ui;e2e"
    TIMEOUT 180
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    FAIL_REGULAR_EXPRESSION "Running 0 tests"
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan.supp")
endforeach()
