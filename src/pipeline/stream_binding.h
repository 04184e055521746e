#pragma once
// Setting a StreamHandle up for one SETUP2/RECORD result, and the settings the
// playback side applies afterwards.
#include <cstdint>
#include <optional>
#include <string>

#include "core/transport_chain_proof.h"
#include "pipeline/stream_handle.h"
#include "rtp/rtp_epoch.h"
#include "rtp/rtp_packet.h"

struct StreamDataPathSettings {
  std::string data_address;  // receiver address for RTP
  uint16_t data_port = 0;
  RtpEpoch epoch;
  RtpStreamKey stream_key{};
  TransportChainProof proof;  // the control session's, copied into the handle
  int32_t frames_per_packet = 352;  // 0 means 352
  bool force_own_alac352 = false;
  int32_t lane_mode = 0;  // AlacLaneMode number
  int32_t stream_type = 96;  // 96 realtime or 103 buffered; 0 means 96
  uint32_t t103_preroll_frames = 0;
  uint32_t t103_burst_rate_x1000 = 3000;  // 0 means 3000; never below 1000
  // The latency the receiver keeps (SETUP2's latencyMin): the sender's packet
  // clock gives up no lateness within it. 0 means the default half second.
  uint32_t receiver_latency_frames = kRtpDefaultReceiverLatencyFrames;
  int32_t payload_type = 96;  // 106 stays 106, anything else is 96
};

struct StreamControlSettings {
  std::string control_address;  // receiver address for time-sync packets
  uint16_t control_port = 0;    // receiver's control port
  uint16_t local_control_port = 0;
  int control_socket = -1;  // the control session's socket, borrowed
};

// Both run on the start gate's thread on a freshly constructed handle; no
// thread starts here (the sender waits for the first packet). A handle whose
// address is empty, port 0 or socket failed is built all the same, with
// sender_enabled false.
void configure_stream_data_path(StreamHandle& handle, const StreamDataPathSettings& data);
void bind_stream_handle_session(StreamHandle& handle, const StreamDataPathSettings& data,
                                const StreamControlSettings& control);

// Clamped to 0..3; applied only before the audio worker has started.
void set_packet_refill_source_kind(StreamHandle& handle, int32_t kind);
void configure_experiment30_isolation(StreamHandle& handle, bool requested);
void mark_experiment30_survival_pass(StreamHandle& handle);

// The WASAPI loopback latency governor (standard thresholds 2816 / 4224 /
// 5632 / 11025 frames); writes its enable line through log_line.
void enable_wasapi_latency_governor(StreamHandle& handle, const std::optional<std::string>& context);
void configure_wasapi_latency_governor(StreamHandle& handle, bool enabled, uint64_t target, uint64_t soft_high,
                                       uint64_t hard_high, uint64_t emergency_high);
void set_governor_graph_owned(StreamHandle& handle, bool owned);
// Health monitor, once per second: a zero threshold keeps the previous value;
// action and trim always replace. Takes no lock.
void apply_buffer_governor_decision(StreamHandle& handle, int32_t action, uint64_t trim_frames, uint64_t target,
                                    uint64_t soft_high, uint64_t hard_high, uint64_t emergency_high);
// Capture callback, on a new capture source: when the generation differs,
// empties both PCM queues and the source-age window and wakes the workers;
// RTP numbering and the worker's live cache bookkeeping stay as they are.
// The device generation tells the worker whether the source is another
// output (pipeline/ddr_cache.h, switch_ddr_cache_source).
void reset_wasapi_source_epoch(StreamHandle& handle, uint64_t source_generation, uint64_t device_generation,
                               const std::string& reason);
