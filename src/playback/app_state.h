#pragma once
// g_state: the one application-state object shared by the GTK thread, the scan
// thread and the playback worker. Members are public; each user takes
// settings_mutex (or control_session_mutex) itself, briefly, and never logs
// while holding settings_mutex.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "alac/lane_mode.h"
#include "core/console_store.h"
#include "fsm/source_kind.h"
#include "net/receiver_records.h"
#include "pipeline/playback_control.h"
#include "session/control_session.h"
#include "sources/wasapi_endpoints.h"

struct AppState {
  // Attaches settings_mutex and compacted_log to the log's console sink.
  AppState();

  std::mutex settings_mutex;
  CompactedLogStore compacted_log;  // guarded by settings_mutex
  std::vector<ReceiverRecord> discovered_receivers;
  std::vector<WasapiEndpointEntry> wasapi_endpoints;
  std::string audio_file_path;
  SourceKind source_kind = SourceKind::AudioFile;
  LatencyProfileId latency_profile = LatencyProfileId::MusicStreaming2000ms;
  std::atomic<int32_t> stream_type{96};
  std::atomic<int32_t> rtp_payload_type_mode{0};
  std::atomic<bool> pt106_lab_mode{false};
  std::atomic<bool> playback_active{false};
  std::atomic<bool> stop{false};
  std::atomic<AlacLaneMode> alac_lane_mode{AlacLaneMode::AutoNativeAppleOnly};
  std::atomic<bool> prefer_ipv6{false};  // read by the scan thread without the lock
  std::atomic<bool> hidden_type103_probe{false};
  std::atomic<bool> loop_audio_file{false};
  std::atomic<bool> experiment30_engine{false};
  int32_t tone_channel_mode = 2;
  bool console_paused = false;
  PlaybackControl playback_control;
  std::mutex control_session_mutex;
  ControlSession control_session;
};

extern AppState g_state;
