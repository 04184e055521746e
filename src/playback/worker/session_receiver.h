#pragma once
// The session's receiver found again before a retry: by its device identity
// in a fresh scan, never another receiver (a rebuild goes back only to the
// one it lost, perhaps at a new address), or by its typed host name looked up
// again, as a receiver back with a new lease has a new address; a typed
// numeric address stays what it is. Worker thread only.
#include <string>
#include <vector>

#include "net/receiver_records.h"
#include "playback/worker/connect_retry_policy.h"
#include "playback/worker/worker_run.h"

// The lines of one caller's look-up: the connect retry's or the SETUP/RECORD
// retry's.
struct RefreshLines {
  std::string begin;        // the whole line before a scan
  std::string result_head;  // "<tag>: attempt=<n>"
  const char* not_found;    // " success=false action=... reason=..."
  const char* found_tail;   // after the old and the new endpoint
};

// True when run.receiver holds where the receiver is now; false when it was
// not found at an address (the attempt is used up without a connect) or a
// stop came. A scan ends as soon as it has heard the receiver, and within the
// retry's minute in a rebuild (lookup_deadline_ns). `reached_last`: the last
// attempt reached the receiver (it paired), so a typed name's next attempt
// stays at that address.
[[nodiscard]] bool find_session_receiver_again(WorkerRun& run, const RefreshLines& lines, const ConnectRetry& retry,
                                               bool reached_last);

// Whether a look-up heard the session's receiver where it can be reached,
// which ends the look-up there. Only an identity the receiver gave counts (its
// record's, or `identity`, the device id its GET /info gave): the placeholder
// id of a port-scan hit or a typed address names no device, and would take any
// receiver heard with the same placeholder for the lost one; a record that
// names no device waits for GET /info to tell.
[[nodiscard]] bool heard_session_receiver(const std::vector<ReceiverRecord>& heard, const ReceiverRecord& session,
                                          const std::string& identity, bool prefer_ipv6);

enum class NameLookup { Resolved, NotResolved, Stopped };
// Looks run.typed_host_name up (a stop abandons the lookup) and makes one of
// its addresses the typed one, with the line that says so when it is not the
// one the name had: the attempts go through a name's addresses in turn, so a
// receiver that moved from one of them to another is reached; where the last
// attempt reached the receiver, the next one stays.
[[nodiscard]] NameLookup look_up_typed_name(WorkerRun& run, bool reached_last = false);
// The address after `current` in the list, the first after the last or when
// `current` is not listed; `current` itself when `stay` and it is listed.
// `addresses` is not empty.
[[nodiscard]] std::string address_in_turn(const std::vector<std::string>& addresses, const std::string& current,
                                          bool stay = false);
