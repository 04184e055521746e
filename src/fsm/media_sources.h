#pragma once
// Observers of a session's audio source: the WASAPI loopback source machine
// (opening steps, then per captured block whether audio arrives, arrives silent
// or not at all) and the audio-file source machine (decoder opening, queue
// readiness, how the file ended). Neither changes the audio path. Playback
// worker thread only (the capture's block sink runs on it); every operation
// holds the machine's mutex.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"

enum class WasapiSourceState : int32_t {
  SourceIdle = 0,
  EndpointSelected = 1,
  AudioClientOpening = 2,
  FormatResolved = 3,
  LoopbackStarted = 4,
  FramesArriving = 5,
  SilentButAlive = 6,
  NoFramesTimeout = 7,
  SourceFailed = 8,
};

struct WasapiSourceMachine {
  std::mutex mutex;
  WasapiSourceState state = WasapiSourceState::SourceIdle;
  uint64_t frames_seen = 0;    // sum of every frame count handed to the per-block update
  uint32_t silent_streak = 0;  // consecutive silent blocks
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* wasapi_source_state_name(WasapiSourceState state);
void reset_wasapi_source(WasapiSourceMachine& machine, const std::string& reason);
bool transition_wasapi_source(WasapiSourceMachine& machine, WasapiSourceState expected, WasapiSourceState next,
                              const std::string& op, std::string& log);
// Moves to SourceFailed from any state; last_transition becomes "fail:<detail>".
void fail_wasapi_source(WasapiSourceMachine& machine, const std::string& detail, std::string& log);
// Per-block rule: frames with a level above 0.0001 arrive, at or below it (or
// NaN) are silent; an empty block after LoopbackStarted or SilentButAlive is a
// timeout. Writes an _AUTO line only when the state changes.
void auto_update_wasapi_source(WasapiSourceMachine& machine, uint64_t frames, double level, std::string& log);
[[nodiscard]] std::string format_wasapi_source_snapshot(WasapiSourceMachine& machine, const std::string& prefix);

enum class FileSourceState : int32_t {
  FileIdle = 0,
  DecoderOpening = 1,
  Prebuffering = 2,
  QueueReady = 3,
  MediaPacedFeeding = 4,
  DecoderDraining = 5,
  EofReached = 6,
  QueueDrained = 7,
  Done = 8,
  SourceFailed = 9,
};

struct FileSourceMachine {
  std::mutex mutex;
  FileSourceState state = FileSourceState::FileIdle;
  uint64_t queue_frames = 0;
  uint64_t decoded_frames = 0;
  uint64_t consumed_frames = 0;
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* file_source_state_name(FileSourceState state);
void reset_file_source(FileSourceMachine& machine, const std::string& reason);
bool transition_file_source(FileSourceMachine& machine, FileSourceState expected, FileSourceState next,
                            const std::string& op, std::string& log);
// Stores the three counts and advances at most one step (Prebuffering ->
// QueueReady -> MediaPacedFeeding, EofReached -> QueueDrained); an _AUTO line
// only on a step.
void auto_update_file_source(FileSourceMachine& machine, uint64_t queue_frames, uint64_t decoded_frames,
                             uint64_t consumed_frames, std::string& log);
[[nodiscard]] std::string format_file_source_snapshot(FileSourceMachine& machine, const std::string& prefix);
