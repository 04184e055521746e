# The full 100-second tone session: its own program and one test, labelled
# slow as well as playback.
file(GLOB playback_slow_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/playback/*_slowtest.cpp)
if(playback_slow_tests)
  add_executable(duv_playback_slow_tests ${playback_slow_tests})
  target_link_libraries(duv_playback_slow_tests PRIVATE duv_test_support GTest::gtest GTest::gtest_main)
  add_dependencies(duv_playback_tests duv_playback_slow_tests)
  add_test(NAME PlaybackWorker.FullToneSession COMMAND duv_playback_slow_tests
           WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(PlaybackWorker.FullToneSession PROPERTIES
    LABELS "playback;slow" TIMEOUT 600
    # 100 s of audio paced in real time: run alone, so that tests sharing the
    # cores cannot starve the sender and make the tone arrive late.
    RUN_SERIAL TRUE
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan.supp")
endif()
# The network-namespace helpers of the network tests, for the worker run under
# a routing policy of its own.
file(GLOB playback_namespace_helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers/*.cpp)
target_sources(duv_playback_tests PRIVATE ${playback_namespace_helpers})
target_include_directories(duv_playback_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers)
