#include "playback/worker/session_receiver.h"

#include <mutex>
#include <optional>
#include <vector>

#include "core/log.h"
#include "net/discovery.h"
#include "net/receiver_merge.h"
#include "net/safe_text.h"
#include "net/typed_receiver_address.h"
#include "platform/host_lookup.h"
#include "playback/app_state.h"
#include "playback/worker/recovery_cycle_policy.h"
#include "playback/worker/worker_lines.h"

namespace {

void log_found(const WorkerRun& run, const RefreshLines& lines, const std::string& old_endpoint) {
  log_line(lines.result_head + " success=true old_endpoint=" + old_endpoint +
           " new_endpoint=" + worker_endpoint_text(run.receiver, run.settings.prefer_ipv6) + lines.found_tail);
}

bool look_up_name_again(WorkerRun& run, const RefreshLines& lines) {
  const std::string old_endpoint = worker_endpoint_text(run.receiver, run.settings.prefer_ipv6);
  switch (look_up_typed_name(run)) {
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

bool scan_again(WorkerRun& run, const RefreshLines& lines) {
  log_line(lines.begin);
  const auto raw =
      collect_bonjour_records(static_cast<uint32_t>(effective_scan_seconds(run.args.scan_seconds)), g_state.stop);
  std::vector<ReceiverRecord> merged = merge_receiver_records(raw);
  const std::optional<ReceiverRecord> found =
      find_receiver_again(merged, run.receiver, run.receiver_identity, run.look_ups++);
  if (!found) {
    log_line(lines.result_head + lines.not_found);
    return false;
  }
  const std::string old_endpoint = worker_endpoint_text(run.receiver, run.settings.prefer_ipv6);
  run.receiver = *found;
  run.receivers = std::move(merged);
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.discovered_receivers = run.receivers;
  }
  log_found(run, lines, old_endpoint);
  return true;
}

}  // namespace

NameLookup look_up_typed_name(WorkerRun& run) {
  const HostLookupResult looked_up = resolve_host_name(run.typed_host_name, run.settings.prefer_ipv6, g_state.stop);
  if (looked_up.abandoned_by_stop) return NameLookup::Stopped;
  if (!looked_up.address) return NameLookup::NotResolved;
  // Said at Play, and again only when a retry finds the name somewhere else.
  if (*looked_up.address != run.typed->address) {
    log_line("Receiver host name \"" + escape_control_bytes(run.typed_host_name) + "\" resolved to " +
             escape_control_bytes(*looked_up.address) + ".");
  }
  run.typed->address = *looked_up.address;
  run.typed->host_name = false;
  return NameLookup::Resolved;
}

bool find_session_receiver_again(WorkerRun& run, const RefreshLines& lines) {
  if (!run.typed_host_name.empty()) return look_up_name_again(run, lines);
  if (address_was_typed(run)) return true;
  return scan_again(run, lines);
}
