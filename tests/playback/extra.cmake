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
    # 100 s of audio paced in real time beside the other tests, as the sender
    # must keep its pace on a busy machine: started first, so that its wall
    # time overlaps the rest of the run instead of adding to it.
    COST 1000
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan.supp")
endif()
# A probe program that runs a worker session alone in namespaces of its own,
# started by its test through the unshare program, which finds it through the
# compile definition `path_define`.
function(duv_playback_namespace_probe name path_define)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE duv_test_support GTest::gtest)
  add_dependencies(duv_playback_tests ${name})
  target_compile_definitions(duv_playback_tests PRIVATE ${path_define}="$<TARGET_FILE:${name}>")
endfunction()
# The refused-start probe: its network namespace refuses UDP to the receiver's control port.
duv_playback_namespace_probe(duv_playback_refused_start_probe DUV_REFUSED_START_PROBE
                             ${CMAKE_CURRENT_SOURCE_DIR}/playback/refused_start_probe.cpp)
# The host-lookup stop probe: its only name server never answers.
duv_playback_namespace_probe(duv_playback_host_lookup_stop_probe DUV_HOST_LOOKUP_STOP_PROBE
                             ${CMAKE_CURRENT_SOURCE_DIR}/playback/host_lookup_stop_probe.cpp)
# Typed receiver addresses: a named IPv6 zone, a listed receiver that refuses IPv6.
duv_playback_namespace_probe(duv_playback_typed_address_probe DUV_TYPED_ADDRESS_PROBE
                             ${CMAKE_CURRENT_SOURCE_DIR}/playback/typed_address_probe.cpp)
# Rebuilds that go back to their receiver: one picked from a scan (with the
# network tests' two-namespace link), one typed by a host name.
duv_playback_namespace_probe(duv_playback_rebuild_receiver_probe DUV_REBUILD_RECEIVER_PROBE
                             ${CMAKE_CURRENT_SOURCE_DIR}/playback/rebuild_receiver_probe.cpp
                             ${CMAKE_CURRENT_SOURCE_DIR}/net/discovery_link.cpp)
