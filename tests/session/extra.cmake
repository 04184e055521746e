# The network-namespace helpers of the network tests, for the link-local session test.
file(GLOB session_namespace_helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers/*.cpp)
target_sources(duv_session_tests PRIVATE ${session_namespace_helpers})
target_include_directories(duv_session_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers)
