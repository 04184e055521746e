/*
 * Finds the session's receiver again for a connect attempt: a typed host name is resolved again, a
 * typed address is kept as it is, and otherwise a Bonjour look-up runs.
 * find_session_receiver_again clears the last attempt's findings and picks the route. On false the
 * old receiver stays in run, so a later attempt still knows what to look for. A successful look-up
 * also updates the run's receiver list and publishes it to g_state under settings_mutex.
 */
#include "playback/worker/session_receiver.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "net/discovery.h"
#include "net/receiver_choice.h"
#include "net/receiver_merge.h"
#include "net/safe_text.h"
#include "net/typed_receiver_address.h"
#include "platform/host_lookup.h"
#include "playback/app_state.h"
#include "playback/worker/recovery_cycle_policy.h"
#include "playback/worker/worker_lines.h"
#include "rtp/rtp_pacing.h"

namespace {

// Every address the name has: a name with several is not said to have only
// the one an attempt takes.
std::string resolved_line(const std::string& name, const std::vector<std::string>& addresses,
                          const std::string& taken) {
  std::string line = "Receiver host name \"" + escape_control_bytes(name) + "\" resolved to ";
  if (addresses.size() == 1) return line + escape_control_bytes(taken) + ".";
  for (size_t i = 0; i < addresses.size(); ++i) line += (i == 0 ? "" : ", ") + escape_control_bytes(addresses[i]);
  return line + "; trying " + escape_control_bytes(taken) + ".";
}

// Call it after run.receiver is replaced, with the old endpoint saved beforehand: the new one is
// read from run.
void log_found(const WorkerRun& run, const RefreshLines& lines, const std::string& old_endpoint) {
  log_line(lines.result_head + " success=true old_endpoint=" + old_endpoint +
           " new_endpoint=" + worker_endpoint_text(run.receiver, run.settings.prefer_ipv6) + lines.found_tail);
}

bool look_up_name_again(WorkerRun& run, const RefreshLines& lines, bool reached_last) {
  const std::string old_endpoint = worker_endpoint_text(run.receiver, run.settings.prefer_ipv6);
  switch (look_up_typed_name(run, reached_last)) {
    case NameLookup::Stopped: return false;
    case NameLookup::NotResolved:
      log_line(lines.result_head + lines.not_found);
      return false;
    case NameLookup::Resolved: break;
  }
  run.receiver = receiver_for_typed_address(run.receivers, *run.typed, run.settings.prefer_ipv6);
  log_found(run, lines, old_endpoint);
  return true;
}

// A look-up that ended when it saw its receiver heard only part of the link:
// the list keeps the others as it had them, and that receiver where it is now.
void put_in_list(std::vector<ReceiverRecord>& list, const ReceiverRecord& found) {
  for (ReceiverRecord& entry : list) {
    // The first entry for the same device is overwritten in place, so the list keeps its order and
    // gains no duplicate.
    if (is_same_receiver(entry, found)) {
      entry = found;
      return;
    }
  }
  list.push_back(found);
}

// The look-up ends as soon as it has heard the receiver, and at the latest
// when lookup_deadline_ns says.
bool scan_again(WorkerRun& run, const RefreshLines& lines, const ConnectRetry& retry) {
  log_line(lines.begin);
  const int32_t seconds = effective_scan_seconds(run.args.scan_seconds);
  const int64_t now_ns = steady_clock_ns();
  LookupEnd end;
  const int64_t length_ns = std::chrono::nanoseconds(discovery_length(static_cast<uint32_t>(seconds))).count();
  // Only the distance from now_ns is used, so a deadline 3 s after now_ns becomes 3 s from this
  // moment on the steady clock.
  end.deadline = std::chrono::steady_clock::now() +
                 std::chrono::nanoseconds(lookup_deadline_ns(retry, now_ns, length_ns) - now_ns);
  bool heard_early = false;
  // Compares with run.receiver as it was before this look-up, since it is replaced only after
  // collect_bonjour_records returns.
  end.enough = [&run, &heard_early](const std::vector<DiscoveredService>& heard) {
    heard_early = heard_session_receiver(merge_receiver_records(heard), run.receiver, run.receiver_identity,
                                         run.settings.prefer_ipv6);
    return heard_early;
  };
  const auto raw = collect_bonjour_records(static_cast<uint32_t>(seconds), g_state.stop, end);
  // A stop ends the look-up, and nothing is tried after it.
  if (g_state.stop.load()) return false;
  std::vector<ReceiverRecord> merged = merge_receiver_records(raw);
  std::vector<ReceiverRecord> hits = find_receiver_again(merged, run.receiver, run.receiver_identity);
  if (hits.empty()) {
    log_line(lines.result_head + lines.not_found);
    return false;
  }
  const std::string old_endpoint = worker_endpoint_text(run.receiver, run.settings.prefer_ipv6);
  const ReceiverRecord found = hits.front();
  // A hit taken on its address alone need not carry the identity; this flag records whether it
  // does.
  run.receiver_heard = record_has_identity(found, run.receiver_identity);
  run.other_hits.assign(hits.begin() + 1, hits.end());
  run.receiver = found;
  if (heard_early) {
    put_in_list(run.receivers, found);
  } else {
    // Without an early end the look-up's result replaces the old list whole, and receivers not
    // heard this time drop out.
    run.receivers = std::move(merged);
  }
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.discovered_receivers = run.receivers;
  }
  log_found(run, lines, old_endpoint);
  return true;
}

}  // namespace

bool heard_session_receiver(const std::vector<ReceiverRecord>& heard, const ReceiverRecord& session,
                            const std::string& identity, bool prefer_ipv6) {
  return std::any_of(heard.begin(), heard.end(), [&](const ReceiverRecord& record) {
    // A record that names the receiver but has no endpoint to connect to does not end the look-up.
    return names_session_receiver(record, session, identity) && resolve_raop_endpoint(record, prefer_ipv6).has_value();
  });
}

// With addresses A, B, C and B current, stay gives B, otherwise C; after C the turn goes back to
// A. A current address no longer listed gives A even with stay. The list must not be empty, as
// front() is called on it.
std::string address_in_turn(const std::vector<std::string>& addresses, const std::string& current, bool stay) {
  const auto at = std::find(addresses.begin(), addresses.end(), current);
  if (at != addresses.end() && stay) return current;
  if (at == addresses.end() || at + 1 == addresses.end()) return addresses.front();
  return *(at + 1);
}

NameLookup look_up_typed_name(WorkerRun& run, bool reached_last) {
  const HostLookupResult looked_up = resolve_host_name(run.typed_host_name, run.settings.prefer_ipv6, g_state.stop);
  if (looked_up.abandoned_by_stop) return NameLookup::Stopped;
  // Returns before run.typed is touched, and keeps an empty list from reaching address_in_turn.
  if (looked_up.addresses.empty()) return NameLookup::NotResolved;
  const std::string address = address_in_turn(looked_up.addresses, run.typed->address, reached_last);
  // Said at Play, and again only when a retry goes somewhere else.
  if (address != run.typed->address) log_line(resolved_line(run.typed_host_name, looked_up.addresses, address));
  run.typed->address = address;
  // The entry now holds a looked-up address, not a name; the name itself stays in
  // run.typed_host_name for the next look-up.
  run.typed->host_name = false;
  return NameLookup::Resolved;
}

bool find_session_receiver_again(WorkerRun& run, const RefreshLines& lines, const ConnectRetry& retry,
                                 bool reached_last) {
  // Only this attempt's own look-up hears who is where.
  run.receiver_heard = false;
  run.other_hits.clear();
  // Tested first so that a name is resolved anew at each attempt rather than kept at its last
  // address.
  if (!run.typed_host_name.empty()) return look_up_name_again(run, lines, reached_last);
  if (address_was_typed(run)) return true;
  return scan_again(run, lines, retry);
}
