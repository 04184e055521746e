#pragma once
// The background oracle of the hybrid lane: the audio worker hands it copies
// of 352-frame blocks; its worker thread encodes each with its own reference
// encoder and with its own instance of the own compressed encoder, checks
// both, compares the packets byte for byte and opens a gate after enough
// identical packets in a row. The lane reads the gates and counters without a
// lock; the worker alone writes them. It never touches the packets sent.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alac/alac_reference_codec.h"

inline constexpr uint32_t kOracleFrames = 352;
inline constexpr size_t kOracleSamples = 2 * size_t{kOracleFrames};

struct OracleJob {
  uint64_t packet_index = 0;
  uint32_t frames = kOracleFrames;
  std::array<int16_t, kOracleSamples> pcm{};
};

// The settings, read once at creation. Numbers take decimal, 0-prefixed octal
// or 0x hex; unset, empty, digitless or 0 gives the default.
// 4096 jobs of 1408 bytes each: under 6 MB, 33 s of blocks.
inline constexpr uint64_t kOracleQueueMaxJobs = 4096;

struct AppleOracleSettings {
  bool log_all_passes = false;
  bool log_all_mismatches = false;
  bool dump_packets = false;
  uint64_t dump_bytes_per_line = 64;
  uint64_t sample_every = 1;
  // Jobs waiting at most; a setting above kOracleQueueMaxJobs (such as -1,
  // which reads as the largest number) is held to it, so a slow worker costs
  // dropped blocks, never unbounded memory.
  uint64_t queue_capacity = 32;
  uint64_t consecutive_required = 8;
};
[[nodiscard]] AppleOracleSettings read_apple_oracle_settings();
[[nodiscard]] uint64_t oracle_setting_u64(const char* name, uint64_t default_value);
// The parser behind it, on the variable's text (nullptr when unset): a number
// in any C base; the default when unset, empty, without a digit, or 0.
[[nodiscard]] uint64_t parse_oracle_setting_u64(const char* text, uint64_t default_value);

struct AppleOracleRuntime {
  AppleOracleRuntime() = default;
  ~AppleOracleRuntime();  // stops the worker and joins it
  AppleOracleRuntime(const AppleOracleRuntime&) = delete;
  AppleOracleRuntime& operator=(const AppleOracleRuntime&) = delete;

  bool enabled = true;
  bool lab_send_allowed = true;
  bool reset_gate_on_mismatch = true;
  AppleOracleSettings settings;
  AlacReferenceCodec codec{};

  // Written by the worker only; read by the lane without the lock.
  std::atomic<bool> apple_reference_gate_passed{false};
  std::atomic<bool> gate_bitexact_passed{false};
  std::atomic<bool> last_apple_pcm_exact{false};
  std::atomic<bool> last_payload_bitexact{false};
  std::atomic<bool> last_qoown_pcm_exact{false};
  std::atomic<uint64_t> submitted{0};  // submitting thread
  std::atomic<uint64_t> dropped{0};    // submitting thread
  std::atomic<uint64_t> compared{0};
  std::atomic<uint64_t> apple_pcm_exact_passes{0};
  std::atomic<uint64_t> payload_bitexact_passes{0};
  std::atomic<uint64_t> qoown_pcm_exact_passes{0};
  uint64_t consecutive_apple_passes = 0;     // worker only
  uint64_t consecutive_bitexact_passes = 0;  // worker only

  std::mutex queue_mutex;
  std::condition_variable queue_wake;
  std::deque<OracleJob> jobs;   // guarded by queue_mutex
  bool stop_requested = false;  // guarded by queue_mutex
  std::thread worker;
};

// A started runtime, or null when QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME is
// set. Throws std::system_error when the worker thread cannot start (the lane
// encoder turns that into an unavailable lane).
[[nodiscard]] std::unique_ptr<AppleOracleRuntime> create_apple_oracle_runtime(
    const AlacReferenceCodec& codec = platform_alac_reference_codec());

// Queues a copy of 352 stereo frames; false when absent, disabled, sampled out
// (not counted) or the queue is full (counted as dropped). Never waits.
bool submit_oracle_job(AppleOracleRuntime* runtime, uint64_t packet_index, const int16_t* pcm);

// Asks the worker to finish the queued jobs and end, and joins it. False when
// called on the worker thread itself (nothing is done then).
bool stop_apple_oracle_runtime(AppleOracleRuntime& runtime);

// The dump lines of one packet, b bytes a line (64 when 0); none for a null
// label, null bytes or length 0.
[[nodiscard]] std::vector<std::string> dump_oracle_packet_hex(const char* label, uint64_t packet_index,
                                                              const uint8_t* bytes, size_t length,
                                                              uint64_t bytes_per_line);
