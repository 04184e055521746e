# The stream key's life through a whole session, judged by every heap block the
# process releases: a program of its own, since it replaces the global
# operator new and delete to search each released block.
add_executable(duv_key_release_tests ${CMAKE_CURRENT_SOURCE_DIR}/session/key_release/stream_key_release_check.cpp)
target_link_libraries(duv_key_release_tests PRIVATE duv_test_support GTest::gtest GTest::gtest_main)
add_dependencies(duv_key_release_tests duvurav)
gtest_discover_tests(duv_key_release_tests
  PROPERTIES LABELS session
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan.supp"
  DISCOVERY_TIMEOUT 120
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
