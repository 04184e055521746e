#pragma once
// The records one playback worker run owns from entry to exit: the settings
// captured at Play, the session state machines, the receiver choice and what
// survives from one recovery cycle to the next. Worker thread only, except the
// machines (their own mutexes) and the file resume position (atomics), which the
// session threads share by reference.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/transport_chain_proof.h"
#include "fsm/buffer_governor.h"
#include "fsm/cold_start.h"
#include "fsm/control_health.h"
#include "fsm/media_sources.h"
#include "fsm/receiver_machines.h"
#include "fsm/source_kind.h"
#include "fsm/source_policy.h"
#include "net/receiver_records.h"
#include "playback/health/session_health.h"
#include "net/typed_receiver_address.h"
#include "playback/worker/worker_settings.h"
#include "session/graph_authority.h"
#include "session/required_identity.h"
#include "session/rtsp_session_machine.h"
#include "sources/file_decode_ahead.h"
#include "sources/file_resume_position.h"

struct CapturedPlaySettings {
  SourceKind source = SourceKind::AudioFile;
  LatencyProfileId profile = LatencyProfileId::MusicStreaming2000ms;
  std::string audio_file_path;
  bool loop_audio_file = false;
  bool experiment30_lab = false;
  uint32_t stream_type = 96;
  bool hidden_type103_probe = false;
  bool pt106_lab = false;
  int32_t requested_payload_mode = 0;  // 0 Auto, 96, 106
  int32_t effective_payload_type = 96;
  uint32_t lane_mode = 0;
  bool own_encoder = false;
  int32_t tone_channel_mode = 2;
  bool user_prefer_ipv6 = false;
  bool prefer_ipv6 = false;  // after the host preflight
  bool host_ipv6_ready = false;
};

struct WorkerRun {
  explicit WorkerRun(const PlaybackWorkerArgs& a) : args(a) {}
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  const PlaybackWorkerArgs& args;
  SessionHealthRecord health;
  TarnMirrorRtspSessionMachine rtsp;
  WIP016GraphAuthority graph;
  ColdStartMachine cold_start;
  BonjourSelectionMachine bonjour;
  ReceiverNetworkMachine receiver_network;
  ControlHealthMachine control_health;
  WasapiSourceMachine wasapi_source;
  FileSourceMachine file_source;
  SourcePolicyMachine source_policy;
  PolicyLifecycleMachine policy_lifecycle;
  RuntimeBufferGovernorMachine buffer_governor;

  CapturedPlaySettings settings;
  std::optional<TypedReceiverAddress> typed;  // the split of args.typed_address
  // The host name that was typed, looked up again before every retry; empty
  // when an address or nothing was typed.
  std::string typed_host_name;
  std::vector<ReceiverRecord> receivers;
  ReceiverRecord cached_receiver;
  ReceiverRecord receiver;
  TransportChainProof bonjour_proof;
  FileResumePosition file_resume;
  // The audio file's route (the block pump or the whole file), decided once
  // for the Play and kept by every session it rebuilds.
  bool file_block_pump = false;
  // The file's decode for the first session, running while the worker connects.
  FileDecodeAhead file_decode_ahead;
  // The device the person chose ("" for none): the multicast DNS id of the
  // record chosen at Play, then, at the Play's first pairing, its GET /info's
  // when that gives one (identity_after_first_pairing). Every connect pairs
  // only with a receiver that judge_identity confirms, so no pairing ever
  // plays to another device; a rebuild's pairing never changes it.
  std::string receiver_identity;
  // A multicast DNS answer names receiver_identity at run.receiver: the
  // record chosen at Play, or one heard by this attempt's own look-up.
  bool receiver_heard = false;
  // The look-up's other hits, tried in turn in the same attempt while what
  // answers is not the receiver.
  std::vector<ReceiverRecord> other_hits;
  // A rebuild began and the console said it is reconnecting: the rebuilt
  // stream's start says the audio is back.
  bool reconnecting = false;
};

[[nodiscard]] inline int32_t profile_index(const WorkerRun& run) { return static_cast<int32_t>(run.settings.profile); }
[[nodiscard]] inline bool address_was_typed(const WorkerRun& run) { return run.typed.has_value(); }
[[nodiscard]] inline RequiredIdentity required_identity(const WorkerRun& run) {
  return {run.receiver_identity, run.receiver_heard};
}
