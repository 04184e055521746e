# The network tests' own helpers (not tests themselves): the discovery link
# between two namespaces and the canned mDNS packets.
target_sources(duv_net_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/discovery_link.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/net/mdns_test_packets.cpp)
