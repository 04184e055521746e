// The control connection's socket as its transcript names it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/hkp_client.h"
#include "control/rtsp_connect.h"

namespace {

// The configured peer comes from host and port alone and is printed in each state. Port 7000
// differs from the port the kernel gives the listener, so the peer check below cannot pass by
// echoing the configuration.
TEST(ControlSocketAddresses, UnknownUntilConnectedThenBothEnds) {
  HkpClient client;
  client.host = "127.0.0.1";
  client.port = 7000;
  EXPECT_EQ(format_control_socket_addresses(client), "local=unknown peer=unknown configured_peer=127.0.0.1:7000");

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  client.sock = socket(AF_INET, SOCK_STREAM, 0);
  // An open but unbound socket has the wildcard address and port 0 and no peer yet. The 34
  // characters end just inside "configured_peer".
  EXPECT_EQ(format_control_socket_addresses(client).substr(0, 34), "local=0.0.0.0:0 peer=unknown confi");
  // Succeeds without an accept, since the kernel completes the handshake into the listen queue.
  ASSERT_EQ(connect(client.sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string text = format_control_socket_addresses(client);
  EXPECT_NE(text.find("local=127.0.0.1:"), std::string::npos) << text;
  // The leading space keeps "configured_peer=" from matching, and the trailing one keeps a longer
  // port from matching.
  EXPECT_NE(text.find(" peer=127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" configured_peer=127.0.0.1:7000"));
  close(client.sock);
  close(listener);
}

}  // namespace
