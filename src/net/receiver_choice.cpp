/*
 * Picks one receiver from a list and works out the address to reach it at. select_receiver tries a
 * typed address, then a name keyword, then falls to pick_default_receiver. Within each test the
 * first match in list order wins, so the order of the list decides between equals.
 * resolve_raop_endpoint also serves as the test for being reachable, which means only that an
 * address is known; nothing is sent. Results are copies and the list is left unchanged.
 */
#include "net/receiver_choice.h"

#include <algorithm>
#include <functional>

#include "core/text.h"
#include "net/receiver_merge.h"

namespace {

using Test = std::function<bool(const ReceiverRecord&)>;

// Returns a copy, so the result does not depend on the list staying alive.
std::optional<ReceiverRecord> first_passing(const std::vector<ReceiverRecord>& receivers, const Test& test) {
  const auto found = std::find_if(receivers.begin(), receivers.end(), test);
  if (found == receivers.end()) return std::nullopt;
  return *found;
}

// The ids must be non-empty as well as equal, or two missing ids would pass for a match.
bool has_all_services_one_id(const ReceiverRecord& r) {
  return !r.airplay_instance.empty() && !r.raop_instance.empty() && !r.companion_instance.empty() &&
         !r.device_id.empty() && !r.raop_device_id.empty() && r.device_id == r.raop_device_id;
}

}  // namespace

// The preference sets an order, not a filter: with prefer_ipv6 set and only an IPv4 address known,
// the IPv4 address is used. A port of 0 becomes 7000.
std::optional<NetworkEndpoint> resolve_raop_endpoint(const ReceiverRecord& receiver, bool prefer_ipv6) {
  const auto v4 = first_ipv4_address(receiver);
  const auto v6 = first_ipv6_address(receiver);
  const auto& first = prefer_ipv6 ? v6 : v4;
  const auto& second = prefer_ipv6 ? v4 : v6;
  const auto& candidate = first.has_value() ? first : second;
  if (!candidate.has_value()) return std::nullopt;
  const uint16_t port = receiver.raop_port == 0 ? 7000 : receiver.raop_port;
  return make_endpoint(*candidate, port, receiver.host);
}

std::optional<ReceiverRecord> pick_first_ipv4_receiver(const std::vector<ReceiverRecord>& receivers) {
  if (auto found = first_passing(receivers, [](const auto& r) { return first_ipv4_address(r).has_value(); })) {
    return found;
  }
  if (receivers.empty()) return std::nullopt;
  // A receiver without an IPv4 address is still returned when there is no better one, so only an
  // empty list gives no result.
  return receivers.front();
}

std::optional<ReceiverRecord> pick_default_receiver(const std::vector<ReceiverRecord>& receivers, bool prefer_ipv6) {
  const auto reachable = [prefer_ipv6](const ReceiverRecord& r) {
    return resolve_raop_endpoint(r, prefer_ipv6).has_value();
  };
  // Strictest first. The first level compares the stored port, so a port of 0 fails it even though
  // resolve_raop_endpoint would fill in 7000.
  const Test levels[] = {
      [&](const ReceiverRecord& r) { return has_all_services_one_id(r) && reachable(r) && r.raop_port == 7000; },
      [&](const ReceiverRecord& r) { return !is_pseudo_receiver(r) && !r.raop_instance.empty() && reachable(r); },
      [&](const ReceiverRecord& r) { return !is_pseudo_receiver(r) && reachable(r); },
  };
  // Levels form the outer loop, so quality beats list order: if the first receiver passes only the
  // third level and the second passes the second level, the second one is chosen.
  for (const Test& level : levels) {
    if (auto found = first_passing(receivers, level)) return found;
  }
  // Pseudo receivers can be chosen only from here on, once no level has found anything.
  if (!prefer_ipv6) return pick_first_ipv4_receiver(receivers);
  if (auto found = first_passing(receivers, [](const auto& r) { return resolve_raop_endpoint(r, true).has_value(); })) {
    return found;
  }
  if (receivers.empty()) return std::nullopt;
  return receivers.front();
}

std::optional<ReceiverRecord> select_receiver(const std::vector<ReceiverRecord>& receivers, const std::string& keyword,
                                              const std::string& typed_address, bool prefer_ipv6) {
  if (!typed_address.empty()) {
    if (auto found = first_passing(receivers, [&](const ReceiverRecord& r) {
          // Compared as exact text, so another spelling of the same address does not match. A miss
          // is not an error; the search goes on with the keyword.
          return std::find(r.addrs.begin(), r.addrs.end(), typed_address) != r.addrs.end();
        })) {
      return found;
    }
  }
  const std::string lowered = to_lower_copy(keyword);
  // An empty keyword must be skipped, because the empty string is found in every name and the
  // first receiver would win.
  if (!lowered.empty()) {
    if (auto found = first_passing(receivers, [&](const ReceiverRecord& r) {
          return to_lower_copy(r.name).find(lowered) != std::string::npos;
        })) {
      return found;
    }
  }
  return pick_default_receiver(receivers, prefer_ipv6);
}

TransportChainProof fill_bonjour_endpoint_proofs(const std::vector<ReceiverRecord>& receivers,
                                                 const ReceiverRecord& r, bool prefer_ipv6) {
  TransportChainProof proof;
  const auto endpoint = resolve_raop_endpoint(r, prefer_ipv6);
  proof.m7 = has_all_services_one_id(r) && !r.host.empty() && !r.addrs.empty();
  // Uses the stored port: with raop_port 0 an endpoint on 7000 is still resolved, but m8 stays
  // false.
  proof.m8 = !r.raop_instance.empty() && endpoint.has_value() && r.raop_port == 7000;
  proof.m7_text = std::string("same_physical=") + bool_text(proof.m7) + " airplay=" +
                  bool_text(!r.airplay_instance.empty()) + " raop=" + bool_text(!r.raop_instance.empty()) +
                  " companion=" + bool_text(!r.companion_instance.empty()) + " device_id=" + r.device_id +
                  " raop_device_id=" + r.raop_device_id + " host=" + r.host +
                  " devices=" + std::to_string(receivers.size()) + " raw_airplay=" + r.airplay_instance +
                  " raw_raop=" + r.raop_instance + " raw_companion=" + r.companion_instance;
  const std::string port = std::to_string(r.raop_port);
  // Without an endpoint the address is left blank and the family reads "none".
  proof.m8_text = "selected_endpoint=" + (endpoint ? format_endpoint(*endpoint) : std::string()) +
                  " selected_family=" + (endpoint ? ip_family_name(endpoint->family) : "none") +
                  " selected_port=" + port + " raop_port=" + port +
                  " transport=UDP endpoint_is_playback_raop=" + bool_text(proof.m8);
  return proof;
}
