// Who the control-port listener serves: the receiver's own address on any
// port, written however the kernel or the session spells it, and loopback.
#include <gtest/gtest.h>

#include "rtp/control_peer.h"
#include "rtp/udp_address.h"

namespace {

// Each case turns a sender literal into the socket address a datagram would carry, parses the
// receiver's text separately, and checks two answers of the classifier: whether the sender is the
// receiver, and whether it is served at all. The answers differ only for loopback senders, which
// are served without counting as the receiver. The table sets several spellings of one address
// against near misses, such as a neighbouring address or another scope.
struct ClassCase {
  const char* name;
  const char* receiver;  // as the session knows it
  const char* sender;    // as the kernel reports it (a literal here)
  bool from_receiver;
  bool served;
};

// A literal that does not resolve fails the test here, and the zeroed address returned lets the
// case run on without reading an empty optional.
sockaddr_storage socket_address(const char* literal, uint16_t port) {
  std::optional<UdpDestination> d = resolve_udp_destination(literal, port);
  EXPECT_TRUE(d.has_value()) << literal;
  return d ? d->address : sockaddr_storage{};
}

class ControlPeerClassification : public testing::TestWithParam<ClassCase> {};

TEST_P(ControlPeerClassification, TheReceiversOwnAddressOnAnyPortOrLoopbackOnly) {
  // Only the sender gets a port; the receiver is parsed as a bare host, so a match cannot come
  // from the port.
  ControlPeerClass c = classify_control_peer(socket_address(GetParam().sender, 5555), parse_udp_host(GetParam().receiver));
  EXPECT_EQ(c.from_receiver(), GetParam().from_receiver);
  EXPECT_EQ(c.served(), GetParam().served);
}

// The "%lo" case needs the loopback interface to have index 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlPeerClassification,
    testing::Values(ClassCase{"receiver_any_port", "192.0.2.7", "192.0.2.7", true, true},
                    ClassCase{"other_address", "192.0.2.7", "192.0.2.9", false, false},
                    ClassCase{"receiver_through_a_mapped_address", "192.0.2.7", "::ffff:192.0.2.7", true, true},
                    ClassCase{"receiver_ipv6_written_differently", "2001:DB8:0::7", "2001:db8::7", true, true},
                    ClassCase{"receiver_ipv6_in_brackets", "[2001:db8::7]", "2001:db8::7", true, true},
                    ClassCase{"link_local_same_scope", "fe80::1%2", "fe80::1%2", true, true},
                    ClassCase{"link_local_scope_by_name", "fe80::1%lo", "fe80::1%1", true, true},
                    ClassCase{"link_local_other_scope", "fe80::1%2", "fe80::1%3", false, false},
                    ClassCase{"other_ipv6_address", "2001:db8::7", "2001:db8::8", false, false},
                    ClassCase{"loopback_v4", "192.0.2.7", "127.0.0.1", false, true},
                    ClassCase{"loopback_v4_range", "192.0.2.7", "127.0.0.5", false, true},
                    ClassCase{"loopback_v6", "192.0.2.7", "::1", false, true},
                    ClassCase{"loopback_mapped", "192.0.2.7", "::ffff:127.0.0.1", false, true},
                    ClassCase{"no_receiver_address", "", "192.0.2.7", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
