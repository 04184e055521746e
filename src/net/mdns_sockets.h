#pragma once
// The sockets of one multicast DNS browse session: set-up with its trace
// lines, group joins and leaves, one query sent per interface, and the
// receive loop that feeds the response parser. Private to the browse session
// and used only on its thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/adapter_lists.h"
#include "net/mdns_codec.h"
#include "net/mdns_response.h"

// Owns its sockets: whatever is still joined is left and whatever is still
// open is closed when the record goes, also when an exception unwinds the
// session.
struct MdnsSockets {
  MdnsSockets() = default;
  ~MdnsSockets();
  MdnsSockets(const MdnsSockets&) = delete;
  MdnsSockets& operator=(const MdnsSockets&) = delete;

  int ipv4_socket = -1;
  bool ipv4_on_5353 = false;
  std::vector<std::string> ipv4_interfaces;  // "0.0.0.0" alone: the default interface
  int ipv6_socket = -1;
  bool ipv6_on_5353 = false;
  std::vector<Ipv6InterfaceAddress> ipv6_interfaces;
  std::vector<std::string> ipv4_joined;  // memberships to leave at the end
  std::vector<int32_t> ipv6_joined;
};

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr const char* kMdnsIpv4Group = "224.0.0.251";
inline constexpr const char* kMdnsIpv6Group = "ff02::fb";

// Opens and binds both sockets (IPv6 only when the host has IPv6 interfaces);
// false when no IPv4 socket could be had (nothing is left open then).
[[nodiscard]] bool open_mdns_sockets(MdnsSockets& sockets);
// Joins the groups on every interface and writes the audit trace line.
void join_mdns_groups(MdnsSockets& sockets);
// Leaves what was joined, writes the final trace line and closes both sockets.
void close_mdns_sockets(MdnsSockets& sockets, const MdnsBrowseState& state);

void send_mdns_query(const MdnsSockets& sockets, const std::vector<MdnsQuestion>& questions, bool force_unicast,
                     const std::string& phase);
// Whether what a browse has heard so far is all it looks for.
using MdnsHeardEnough = std::function<bool(const MdnsBrowseState&)>;

// Receives until the deadline, until `stop` is set (seen within one receive
// time-out), or, when `enough` is given, until it holds after a datagram was
// taken in: true in that last case.
bool receive_mdns_until(const MdnsSockets& sockets, MdnsBrowseState& state,
                        std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop,
                        const MdnsHeardEnough& enough = {});
