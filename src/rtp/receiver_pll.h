#pragma once
// Observer of the receiver's clock drift against the local steady clock, fed
// from the receiver's timing requests. One per process; every operation takes
// its mutex for its whole body and takes no other lock, so it may be called
// while a StreamHandle's mutex is held (never the other way round).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

struct ReceiverPllObserver {
  std::mutex mutex;  // guards every field below
  bool seeded = false;
  bool locked = false;
  uint64_t samples = 0;
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  double raw_ppm = 0.0;
  double filtered_ppm = 0.0;
  double applied_ppm = 0.0;
  double last_receiver_time = 0.0;  // seconds on the NTP scale
  int64_t last_local_arrival_ns = 0;
  int64_t last_sample_ns = 0;  // 0: none
  std::string action = "observe";
};

struct ReceiverPllSnapshot {
  bool period_slew_enabled = false;
  bool locked = false;
  uint64_t samples = 0;
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  double drift_ppm_raw = 0.0;
  double drift_ppm_filtered = 0.0;
  double pll_ppm_applied = 0.0;
  double corrected_packet_ms = 7.981859410430839;
  int64_t last_sample_age_ms = 0;
  std::string action = "observe";
};

inline constexpr double kNominalPacketMs = 7.981859410430839;
inline constexpr const char* kReceiverPllSlewSwitch = "DUVURAV_ENABLE_RECEIVER_PLL_PERIOD_SLEW";

[[nodiscard]] ReceiverPllObserver& receiver_pll_observer();
// One datagram from the timing port with its local arrival time; now_ns is the
// steady clock when it is processed.
void observe_timing_request_at(ReceiverPllObserver& observer, std::span<const uint8_t> datagram,
                               int64_t arrival_ns, int64_t now_ns);
void observe_timing_request(ReceiverPllObserver& observer, std::span<const uint8_t> datagram, int64_t arrival_ns);
void reset_receiver_pll(ReceiverPllObserver& observer, const std::string& reason);
[[nodiscard]] ReceiverPllSnapshot snapshot_receiver_pll_at(ReceiverPllObserver& observer, int64_t now_ns);
[[nodiscard]] ReceiverPllSnapshot snapshot_receiver_pll(ReceiverPllObserver& observer);
[[nodiscard]] double receiver_pll_applied_ppm(ReceiverPllObserver& observer);
[[nodiscard]] std::string format_receiver_pll_line(const std::optional<std::string>& prefix);
[[nodiscard]] std::string format_receiver_pll_snapshot(const ReceiverPllSnapshot& snapshot,
                                                       const std::optional<std::string>& prefix);
