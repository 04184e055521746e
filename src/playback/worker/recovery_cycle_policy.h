#pragma once
// Decisions of one recovery cycle that stand apart from the network: the
// retransmit cache size of a profile, finding the session's receiver again in
// a fresh look-up, and the strict ALAC path guard before SETUP2. Pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/receiver_records.h"

// 65536 packets for profiles 0 and 1, 131072 for every other profile.
[[nodiscard]] uint64_t rtx_cache_packets_for_profile(int32_t profile);

// Whether `record` names the session's receiver by a device identity: one it
// shares with the session receiver's record (is_same_receiver), or `identity`,
// the one the session requires ("" for none). A placeholder id names nothing.
[[nodiscard]] bool names_session_receiver(const ReceiverRecord& record, const ReceiverRecord& session_receiver,
                                          const std::string& identity);

// The device a record names: its device id, else its RAOP device id, else
// the 12 hex digits of its RAOP name, as a receiver_identity_id; "" for a
// record that names none (a scan hit, a typed address).
[[nodiscard]] std::string record_identity(const ReceiverRecord& record);

// Where a fresh look-up may hold the session's receiver, in the order to try
// them: the record that shares a device identity with the session receiver's
// record (is_same_receiver) or carries `identity`, the identity the session
// requires ("" for none), alone when there is one. Else the records that name
// no device (scan hits): the one at the receiver's last address first, then,
// with an identity (GET /info or what multicast DNS heard tells before
// anything is paired with), the others in the look-up's order. Without an
// identity, an address is all there is to go by: only the last one. A record
// that names another device is never listed.
[[nodiscard]] std::vector<ReceiverRecord> find_receiver_again(const std::vector<ReceiverRecord>& fresh,
                                                              const ReceiverRecord& session_receiver,
                                                              const std::string& identity);

struct AlacLaneProbeView {
  bool ok = false;
  uint32_t requested_frames = 352;
  uint32_t probed_frames = 0;
  uint32_t contract_frames = 0;
  bool cookie_present = false;
  std::string backend_text;
  bool force_own_encoder = false;
};
struct StrictPathVerdict {
  bool own_selected = false;
  bool native_selected = false;
  bool ffmpeg_4096_escape = false;
  bool pass = false;
};
// Passes only with a cookie and 352 frames everywhere, from the native
// back-end, or from the own encoder when it is forced.
[[nodiscard]] StrictPathVerdict judge_strict_alac_path(const AlacLaneProbeView& probe);
