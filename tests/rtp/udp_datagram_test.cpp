/*
 * Checks UDP sending and receiving on real loopback sockets: retry settings, socket options read
 * back from the kernel, whole and oversized datagrams, refused destinations and IPv6. Sockets are
 * opened with port 0, and the port the system chose comes back through the reference argument for
 * use as a destination. The last test opens many sockets beside foreign ones to show that no port
 * is shared.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "rtp/udp_datagram.h"
#include "rtp/udp_receive.h"
#include "support/held_udp_sockets.h"
#include "support/test_support.h"

namespace {

TEST(UdpSendAttempts, DefaultsAndClamp) {
  // Unset, zero, negative and non-numeric values all give the default of 3, while 20 is cut to the
  // maximum of 8.
  for (auto [value, attempts] : {std::pair<const char*, int>{nullptr, 3}, {"0", 3}, {"-5", 3}, {"abc", 3},
                                 {"20", 8}, {"1", 1}, {"5", 5}}) {
    duv_test::ScopedEnv env("QOM_UDP_SEND_RETRY_ATTEMPTS", value);
    EXPECT_EQ(udp_send_attempts(), attempts) << (value ? value : "unset");
  }
}

TEST(UdpSendAttempts, OnlyTransientErrorsAreRetried) {
  for (auto [code, retried] : {std::pair{10004, true}, {10035, true}, {10036, true}, {10055, true},
                               {10054, false}, {10065, false}, {10051, false}, {10040, false}}) {
    EXPECT_EQ(is_transient_udp_send_error(code), retried) << code;
  }
}

TEST(UdpSocketSettings, NonPositiveValuesKeepTheDefaults) {
  // Zero is not taken as a type of service, so the default 184 stays, while the positive buffer
  // size on the next line is accepted. Each role has its own defaults: control keeps 136.
  duv_test::ScopedEnv tos("QOM_RTP_IP_TOS", "0");
  duv_test::ScopedEnv buffer("QOM_CONTROL_UDP_RCVBUF", "65536");
  UdpSocketSettings rtp = udp_socket_settings(UdpSocketRole::RtpData);
  EXPECT_EQ(rtp.type_of_service, 184);
  EXPECT_EQ(rtp.send_buffer, 4194304);
  UdpSocketSettings control = udp_socket_settings(UdpSocketRole::Control);
  EXPECT_EQ(control.receive_buffer, 65536);
  EXPECT_EQ(control.type_of_service, 136);

  int s = kInvalidSocket;
  uint16_t port = 0;
  ASSERT_TRUE(open_udp_socket(s, port, UdpSocketRole::RtpData, 0));
  EXPECT_NE(port, 0);
  int value = 0;
  socklen_t length = sizeof value;
  // Reading the option back from the kernel proves that it was applied to the socket, not just
  // computed in the settings.
  ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_TOS, &value, &length), 0);
  EXPECT_EQ(value, 184);
  close_socket(s);
}

// Each test gets its own two sockets, so a datagram left unread by one test cannot be received by
// the next.
struct UdpPair : testing::Test {
  int sender = kInvalidSocket, receiver = kInvalidSocket;
  uint16_t sender_port = 0, receiver_port = 0;
  void SetUp() override {
    ASSERT_TRUE(open_udp_socket(sender, sender_port, UdpSocketRole::RtpData, 0));
    ASSERT_TRUE(open_control_udp_socket(receiver, receiver_port, 0));
  }
  void TearDown() override {
    close_socket(sender);
    close_socket(receiver);
  }
};

TEST_F(UdpPair, WholeDatagramArrivesInOneAttempt) {
  std::vector<uint8_t> datagram{1, 2, 3, 4, 5};
  UdpSendReport report;
  EXPECT_EQ(send_udp_datagram("127.0.0.1", receiver_port, sender, datagram, &report), 5);
  EXPECT_EQ(report.attempts, 1);
  EXPECT_EQ(report.last_error, 0);
  ASSERT_TRUE(wait_udp_readable(receiver, 2000));
  std::optional<UdpDatagram> got = read_udp_datagram(receiver, 64);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, datagram);
}

TEST_F(UdpPair, NothingIsSentWithoutAUsableDestination) {
  std::vector<uint8_t> datagram{1};
  struct Case {
    std::string address;
    uint16_t port;
    int socket;
    std::vector<uint8_t> bytes;
  };
  // Each case spoils one thing: the address, the port, the socket or the bytes. The last shows
  // that a host name is not resolved; the address must be numeric.
  for (const Case& c : {Case{"", receiver_port, sender, datagram}, Case{"127.0.0.1", 0, sender, datagram},
                        Case{"127.0.0.1", receiver_port, kInvalidSocket, datagram},
                        Case{"127.0.0.1", receiver_port, sender, {}}, Case{"localhost", receiver_port, sender, datagram}}) {
    UdpSendReport report;
    EXPECT_EQ(send_udp_datagram(c.address, c.port, c.socket, c.bytes, &report), -1) << c.address;
    // Zero attempts means that the call was refused before anything was handed to the socket.
    EXPECT_EQ(report.attempts, 0);
  }
  EXPECT_FALSE(wait_udp_readable(receiver, 0));
}

TEST_F(UdpPair, OversizedDatagramIsAFailedRead) {
  std::vector<uint8_t> big(200, 7);
  ASSERT_EQ(send_udp_datagram("127.0.0.1", receiver_port, sender, big), 200);
  ASSERT_TRUE(wait_udp_readable(receiver, 2000));
  // The 200-byte datagram does not fit in 128 bytes, so the read fails and returns no shortened
  // data. It still consumes the datagram, which is why nothing is readable afterwards.
  EXPECT_FALSE(read_udp_datagram(receiver, 128).has_value());
  EXPECT_FALSE(wait_udp_readable(receiver, 0));
}

TEST(UdpSocketFamilies, Ipv6SocketReachesIpv6Loopback) {
  int a = kInvalidSocket, b = kInvalidSocket;
  uint16_t pa = 0, pb = 0;
  // IPv6 loopback is a given here, as for the sessions over ::1: no skip.
  ASSERT_TRUE(open_udp_socket(a, pa, UdpSocketRole::RtpData, 1)) << "no IPv6 UDP socket on this host";
  ASSERT_TRUE(open_udp_socket(b, pb, UdpSocketRole::Control, 1));
  std::vector<uint8_t> datagram{9, 9};
  // The brackets around the IPv6 address are accepted. An IPv4 address on the same IPv6 socket is
  // refused in the next line.
  EXPECT_EQ(send_udp_datagram("[::1]", pb, a, datagram), 2);
  EXPECT_EQ(send_udp_datagram("127.0.0.1", pb, a, datagram), -1);
  close_socket(a);
  close_socket(b);
}

// Linux hands a port-0 bind of a reuse socket any port that only reuse
// sockets hold; a datagram to a shared port reaches one of them alone, so a
// timing or retransmit request to our port could end in another program's
// socket. Each of our sockets must own its port.
TEST(UdpSocketPorts, NoPortIsSharedWithAnotherSocket) {
  constexpr int kEach = 300;
  for (int family : {0, 1}) {
    // The foreign sockets are opened first and stay open for the whole round of one family, so
    // their ports are taken while ours are chosen.
    duv_test::HeldSockets held;
    std::set<uint16_t> foreign;
    for (int i = 0; i < kEach; ++i) {
      const int fd = duv_test::hold_udp_port(held, family == 1 ? AF_INET6 : AF_INET, 0, true);
      ASSERT_GE(fd, 0) << "family " << family << " foreign socket " << i << ": " << std::strerror(errno);
      foreign.insert(duv_test::bound_port(fd));
    }
    std::set<uint16_t> ours;
    int shared_with_foreign = 0;
    int shared_among_ours = 0;
    for (int i = 0; i < kEach; ++i) {
      int s = kInvalidSocket;
      uint16_t port = 0;
      // Even turns use the general opener and odd turns the control one, so both are tested 150
      // times per family.
      const bool opened = i % 2 == 0 ? open_udp_socket(s, port, UdpSocketRole::RtpData, family)
                                     : open_control_udp_socket(s, port, family);
      // The socket must stay open: once closed, its port could rightly be handed out again and
      // would be counted as shared. It is stored before the assertion, so a failed open that left
      // a socket behind is kept too.
      if (s != kInvalidSocket) held.fds.push_back(s);
      ASSERT_TRUE(opened) << "family " << family << " socket " << i;
      shared_with_foreign += static_cast<int>(foreign.count(port));
      // Inserting a port that is already in the set reports false, which counts one duplicate
      // among our own sockets.
      shared_among_ours += ours.insert(port).second ? 0 : 1;
    }
    EXPECT_EQ(shared_with_foreign, 0) << "family " << family << ": ports of ours that a foreign socket holds";
    EXPECT_EQ(shared_among_ours, 0) << "family " << family << ": ports of ours handed out twice";
  }
}

}  // namespace
