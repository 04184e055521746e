/*
 * Runs one browse in three phases: PTR questions, SRV and TXT for the instances heard, then A and
 * AAAA for their hosts. Each send is followed by a receive window that fills the shared
 * MdnsBrowseState, and each later phase draws its questions from that state, so the phases must
 * keep their order. A Session carries the deadlines, the stop flag and the early-end test through
 * them. build_browse_result merges instances and addresses into services, both at the end and
 * whenever the session asks what it has so far.
 */
#include "net/mdns_browse.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "net/endpoint.h"
#include "net/mdns_sockets.h"
#include "net/safe_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The questions come in pairs for one name, so a full batch covers four instances or four hosts
// and splits no pair.
constexpr size_t kQuestionsPerBatch = 8;
constexpr milliseconds kPtrFirstWindow{300};
// With the first window these add up to 2100 ms. In a session of one second, the first three
// windows take 840 ms and the fourth is cut to about 160 ms.
constexpr milliseconds kPtrRetransmitWindows[] = {milliseconds{240}, milliseconds{300}, milliseconds{360},
                                                  milliseconds{420}, milliseconds{480}};
constexpr milliseconds kBatchFirstWindow{220};
constexpr milliseconds kBatchRetransmitWindow{300};

// Refers to sockets, state and stop flag owned elsewhere, so it must not outlive them.
// run_mdns_browse fills it by position, so the field order matters.
struct Session {
  const MdnsSockets& sockets;
  MdnsBrowseState& state;
  Clock::time_point deadline;
  const std::atomic<bool>& stop;
  MdnsHeardEnough enough;  // empty: the session hears to its deadline
  Clock::time_point silent_deadline;
  bool heard_enough = false;
};

// Silence means that no service would reach the result, so answers about other service types still
// count as nothing heard.
bool heard_nothing(const Session& s) { return build_browse_result(s.state).empty(); }

// The silence test builds a whole result, so it comes after the clock test that makes it worth
// asking.
bool is_over(const Session& s) {
  const Clock::time_point now = Clock::now();
  return s.heard_enough || now >= s.deadline || (now >= s.silent_deadline && heard_nothing(s)) || s.stop.load();
}

void receive_until(Session& s, Clock::time_point until) {
  // A window that crosses the silent deadline is split. It first waits up to that deadline and
  // gives up if still nothing was heard; otherwise it goes on to the full window. With the default
  // deadline, the largest time point, this branch is not taken.
  if (until > s.silent_deadline && heard_nothing(s)) {
    if (receive_mdns_until(s.sockets, s.state, s.silent_deadline, s.stop, s.enough)) {
      s.heard_enough = true;
      return;
    }
    if (heard_nothing(s)) return;
  }
  if (receive_mdns_until(s.sockets, s.state, until, s.stop, s.enough)) s.heard_enough = true;
}

void send_and_wait(Session& s, const std::vector<MdnsQuestion>& questions, bool force, const char* phase,
                   milliseconds window) {
  send_mdns_query(s.sockets, questions, force, phase);
  receive_until(s, std::min(Clock::now() + window, s.deadline));
}

void run_ptr_phase(Session& s) {
  const std::vector<MdnsQuestion> questions = browse_ptr_questions();
  send_and_wait(s, questions, true, "browse-qu-initial-only", kPtrFirstWindow);
  for (const milliseconds window : kPtrRetransmitWindows) {
    if (is_over(s)) return;
    send_and_wait(s, questions, false, "browse-qm-rfc6762-retransmit", window);
  }
}

// Each batch of eight questions: once QU, then twice QM, while the deadline allows.
void run_batched_phase(Session& s, const std::vector<MdnsQuestion>& questions, const char* first_phase,
                       const char* retransmit_phase) {
  for (size_t start = 0; start < questions.size(); start += kQuestionsPerBatch) {
    const auto end = questions.begin() + static_cast<std::ptrdiff_t>(std::min(start + kQuestionsPerBatch, questions.size()));
    const std::vector<MdnsQuestion> batch(questions.begin() + static_cast<std::ptrdiff_t>(start), end);
    for (int send = 0; send < 3; ++send) {
      // This leaves just the current batch; the next one makes the same test before its first
      // send.
      if (is_over(s)) break;
      if (send == 0) {
        send_and_wait(s, batch, true, first_phase, kBatchFirstWindow);
      } else {
        send_and_wait(s, batch, false, retransmit_phase, kBatchRetransmitWindow);
      }
    }
  }
}

// build_browse_result picks the host in the same way, so the addresses asked for are the ones it
// later looks up.
std::string target_host_of(const MdnsInstanceEntry& entry) {
  return entry.service.host.empty() ? entry.srv_target : entry.service.host;
}

DiscoveredService escaped(const DiscoveredService& raw) {
  DiscoveredService s = raw;
  s.service_type = escape_control_bytes(raw.service_type);
  s.instance = escape_control_bytes(raw.instance);
  s.host = escape_control_bytes(raw.host);
  s.display_name = escape_control_bytes(raw.display_name);
  // Escaping can change a key, so the map is emptied first; otherwise raw keys would stay beside
  // the escaped ones.
  s.txt.clear();
  for (const auto& [key, value] : raw.txt) s.txt[escape_control_bytes(key)] = escape_control_bytes(value);
  return s;
}

}  // namespace

std::vector<MdnsQuestion> browse_ptr_questions() {
  return {{"_airplay._tcp.local", kDnsTypePtr}, {"_raop._tcp.local", kDnsTypePtr},
          {"_companion-link._tcp.local", kDnsTypePtr}};
}

std::vector<MdnsQuestion> instance_srv_txt_questions(const MdnsBrowseState& state) {
  std::vector<MdnsQuestion> questions;
  for (const auto& [name, entry] : state.instances) {
    if (name.empty()) continue;
    questions.push_back({name, kDnsTypeSrv});
    questions.push_back({name, kDnsTypeTxt});
  }
  return questions;
}

std::vector<MdnsQuestion> host_address_questions(const MdnsBrowseState& state) {
  std::vector<MdnsQuestion> questions;
  std::set<std::string> listed;
  for (const auto& [name, entry] : state.instances) {
    const std::string host = target_host_of(entry);
    // Several instances can share a host, which is asked for once. A host that is itself an IPv4
    // address needs no question.
    if (host.empty() || is_ipv4_literal(host) || !listed.insert(host).second) continue;
    questions.push_back({host, kDnsTypeA});
    questions.push_back({host, kDnsTypeAaaa});
  }
  return questions;
}

std::vector<DiscoveredService> build_browse_result(const MdnsBrowseState& state) {
  std::vector<DiscoveredService> result;
  std::set<std::string> keys;
  for (const auto& [name, entry] : state.instances) {
    DiscoveredService s = entry.service;
    if (s.service_type.empty()) s.service_type = service_type_fqdn(s.instance);
    if (s.service_type.empty() || service_kind(s.service_type) == "other") continue;
    if (s.host.empty()) s.host = entry.srv_target;
    const auto addresses = state.host_addresses.find(s.host);
    if (!s.host.empty() && addresses != state.host_addresses.end()) {
      for (const std::string& address : addresses->second) {
        if (std::find(s.addrs.begin(), s.addrs.end(), address) == s.addrs.end()) s.addrs.push_back(address);
      }
    }
    if (s.addrs.empty() && is_usable_ipv4(s.host)) s.addrs.push_back(s.host);
    // The default has to be set before the key is built, so that an entry without a port and an
    // equal one with 7000 become one service.
    if (s.port == 0) s.port = 7000;
    const std::string key = s.service_type + "|" + s.instance + "|" + s.host + "|" + std::to_string(s.port);
    if (keys.insert(key).second) result.push_back(escaped(s));
  }
  return result;
}

std::vector<DiscoveredService> run_mdns_browse(uint32_t seconds, const std::atomic<bool>& stop, const LookupEnd& end) {
  MdnsSockets sockets;
  if (!open_mdns_sockets(sockets)) return {};
  join_mdns_groups(sockets);
  MdnsBrowseState state;
  const Clock::time_point deadline =
      std::min(Clock::now() + std::chrono::seconds(std::max<uint32_t>(seconds, 1)), end.deadline);
  Session session{sockets, state, deadline, stop, {}, end.silent_deadline};
  if (end.enough) {
    // The caller's test sees the same merged and escaped services that the browse would return.
    // Holding `end` by reference works because the session ends within this call.
    session.enough = [&end](const MdnsBrowseState& heard) { return end.enough(build_browse_result(heard)); };
  }
  run_ptr_phase(session);
  // The questions are built once, from the instances known now; names heard during this phase get
  // no SRV or TXT question of their own.
  run_batched_phase(session, instance_srv_txt_questions(state), "instance-srv-txt-qu-new-question",
                    "instance-srv-txt-qm-retransmit");
  run_batched_phase(session, host_address_questions(state), "host-a-aaaa-qu-new-question", "host-a-aaaa-qm-retransmit");
  // The time left is spent listening for late answers, unless the caller's test was already met.
  if (!session.heard_enough) receive_until(session, session.deadline);
  close_mdns_sockets(sockets, state);
  return build_browse_result(state);
}
