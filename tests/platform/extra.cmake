# The silent name server of the network tests' helpers, for the host-name lookup
# test (a program that the ThreadSanitizer build may leave out).
if(TARGET duv_platform_tests)
  target_sources(duv_platform_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers/silent_resolver.cpp)
  target_include_directories(duv_platform_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/helpers)
endif()
