# Helpers shared by the network tests (not tests themselves).
file(GLOB net_test_helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers/*.cpp)
target_sources(duv_net_tests PRIVATE ${net_test_helpers})
target_include_directories(duv_net_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers)
