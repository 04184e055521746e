/*
 * Tracks what an audio source is doing, one machine for WASAPI loopback capture and one for file
 * playback. A state moves in two ways: a caller asks for a checked step that names the state it
 * expects, or the periodic update derives the next state from frame counts. Both ways write a log
 * line, the update only when the state really changes. Each public operation on a machine locks
 * its mutex once, and the helpers in the anonymous namespace rely on that lock. The update leaves
 * last_transition alone, so a snapshot can show a newer state beside the last checked step, reset
 * or failure.
 */
#include "fsm/media_sources.h"

#include <array>
#include <cstdio>

#include "fsm/machine_pattern.h"

namespace {
// The position in the list is the enumerator's value, so order must follow the enum. An array size
// larger than the list would compile and leave null pointers at the end.
constexpr std::array<const char*, 9> kWasapiNames = {"SourceIdle",     "EndpointSelected", "AudioClientOpening",
                                                     "FormatResolved", "LoopbackStarted",  "FramesArriving",
                                                     "SilentButAlive", "NoFramesTimeout",  "SourceFailed"};
constexpr std::array<const char*, 10> kFileNames = {
    "FileIdle",        "DecoderOpening", "Prebuffering", "QueueReady", "MediaPacedFeeding",
    "DecoderDraining", "EofReached",     "QueueDrained", "Done",       "SourceFailed"};
constexpr double kSilenceLevel = 0.0001;

// "%f" prints six decimals, so a level of 0.0001 reads 0.000100. snprintf cuts an overlong number
// to the buffer and still terminates it.
std::string level_text(double level) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", level);
  return buffer;
}

// Starts with a space so it can follow a state name directly; transition, update and snapshot
// lines share it and therefore show the same keys. Reads the counts without locking, so the caller
// must hold the mutex.
std::string file_counts(const FileSourceMachine& machine) {
  return " queue_frames=" + std::to_string(machine.queue_frames) +
         " decoded_frames=" + std::to_string(machine.decoded_frames) +
         " consumed_frames=" + std::to_string(machine.consumed_frames);
}

// Caller holds the mutex: the state the per-block rule leads to.
WasapiSourceState wasapi_next_locked(WasapiSourceMachine& machine, uint64_t frames, double level) {
  const WasapiSourceState previous = machine.state;
  // With frames present the previous state plays no part: the level alone picks between arriving
  // and silent.
  if (frames > 0) {
    if (level > kSilenceLevel) {  // false for NaN, which counts as silent
      machine.silent_streak = 0;
      return WasapiSourceState::FramesArriving;
    }
    // Only a louder block or a reset sets the streak back. An empty block leaves it as it is, so
    // silent, silent, empty, silent counts 1, 2, 2, 3.
    ++machine.silent_streak;
    return WasapiSourceState::SilentButAlive;
  }
  // An empty block during FramesArriving changes nothing; a silent block has to come between
  // before emptiness counts as a timeout. Once in NoFramesTimeout, further empty blocks keep that
  // state, so the timeout is logged once.
  const bool waiting = previous == WasapiSourceState::LoopbackStarted || previous == WasapiSourceState::SilentButAlive;
  return waiting ? WasapiSourceState::NoFramesTimeout : previous;
}

// Judges only the state it was given, so one call makes one step even if the counts would allow
// two. From Prebuffering with queue_frames 480 and consumed_frames 480 it returns QueueReady, and
// the next call with the same counts returns MediaPacedFeeding. The other states, such as
// DecoderOpening or DecoderDraining, are left only by a checked step or a reset.
FileSourceState file_next(FileSourceState previous, uint64_t queue_frames, uint64_t consumed_frames) {
  if (previous == FileSourceState::Prebuffering && queue_frames > 0) return FileSourceState::QueueReady;
  if (previous == FileSourceState::QueueReady && consumed_frames > 0) return FileSourceState::MediaPacedFeeding;
  if (previous == FileSourceState::EofReached && queue_frames == 0) return FileSourceState::QueueDrained;
  return previous;
}
}  // namespace

const char* wasapi_source_state_name(WasapiSourceState state) { return enum_name_from(kWasapiNames, state); }
const char* file_source_state_name(FileSourceState state) { return enum_name_from(kFileNames, state); }

void reset_wasapi_source(WasapiSourceMachine& machine, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = WasapiSourceState::SourceIdle;
  machine.frames_seen = 0;
  machine.silent_streak = 0;
  machine.last_transition = "reset:" + reason;
  machine.last_error.clear();
}

bool transition_wasapi_source(WasapiSourceMachine& machine, WasapiSourceState expected, WasapiSourceState next,
                              const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // Runs inside checked_transition_locked while the mutex is held, so it must read the machine
  // directly; locking again would hang or worse, since std::mutex is not recursive.
  auto keys = [&machine](WasapiSourceState) {
    return TransitionKeys{"", " frames_seen=" + std::to_string(machine.frames_seen)};
  };
  // The braces bind references to the machine's own members, so the helper writes state,
  // last_transition and last_error in place.
  return checked_transition_locked<WasapiSourceState>({machine.state, machine.last_transition, machine.last_error},
                                                      {expected, next, op}, "WIP016H4_WASAPI_SOURCE",
                                                      wasapi_source_state_name, keys, "", log);
}

void fail_wasapi_source(WasapiSourceMachine& machine, const std::string& detail, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = WasapiSourceState::SourceFailed;
  machine.last_error = detail;
  machine.last_transition = "fail:" + detail;
  log.append(kMachineLinePrefix).append("WIP016H4_WASAPI_SOURCE_FAIL: detail=").append(quoted(detail)).append("\n");
}

void auto_update_wasapi_source(WasapiSourceMachine& machine, uint64_t frames, double level, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const WasapiSourceState previous = machine.state;
  // Added before the state is judged, so the line below already includes the block that caused the
  // change.
  machine.frames_seen += frames;
  machine.state = wasapi_next_locked(machine, frames, level);
  if (machine.state == previous) return;
  log.append(kMachineLinePrefix)
      .append("WIP016H4_WASAPI_SOURCE_AUTO: from=")
      .append(wasapi_source_state_name(previous));
  log.append(" to=").append(wasapi_source_state_name(machine.state));
  log.append(" frames_seen=").append(std::to_string(machine.frames_seen));
  log.append(" rms=").append(level_text(level)).append("\n");
}

std::string format_wasapi_source_snapshot(WasapiSourceMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  std::string out = prefix + ": state=" + wasapi_source_state_name(machine.state);
  out.append(" frames_seen=").append(std::to_string(machine.frames_seen));
  out.append(" silent_streak=").append(std::to_string(machine.silent_streak));
  append_last_fields(out, machine.last_transition, machine.last_error);
  return out;
}

// Works from any state and writes no log line. With last_error cleared, the next snapshot leaves
// that key out.
void reset_file_source(FileSourceMachine& machine, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = FileSourceState::FileIdle;
  machine.queue_frames = 0;
  machine.decoded_frames = 0;
  machine.consumed_frames = 0;
  machine.last_transition = "reset:" + reason;
  machine.last_error.clear();
}

bool transition_file_source(FileSourceMachine& machine, FileSourceState expected, FileSourceState next,
                            const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  auto keys = [&machine](FileSourceState) { return TransitionKeys{"", file_counts(machine)}; };
  return checked_transition_locked<FileSourceState>({machine.state, machine.last_transition, machine.last_error},
                                                    {expected, next, op}, "WIP016H4_FILE_SOURCE",
                                                    file_source_state_name, keys, "", log);
}

void auto_update_file_source(FileSourceMachine& machine, uint64_t queue_frames, uint64_t decoded_frames,
                             uint64_t consumed_frames, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // The counts replace the old ones rather than adding to them, so the caller passes current
  // totals. They are stored even when no step follows, which keeps snapshots up to date.
  machine.queue_frames = queue_frames;
  machine.decoded_frames = decoded_frames;
  machine.consumed_frames = consumed_frames;
  const FileSourceState previous = machine.state;
  machine.state = file_next(previous, queue_frames, consumed_frames);
  if (machine.state == previous) return;
  log.append(kMachineLinePrefix).append("WIP016H4_FILE_SOURCE_AUTO: from=").append(file_source_state_name(previous));
  log.append(" to=").append(file_source_state_name(machine.state)).append(file_counts(machine)).append("\n");
}

// Takes the machine by non-const reference because locking changes the mutex. State and counts are
// read under one lock and so belong together; the text has no line feed.
std::string format_file_source_snapshot(FileSourceMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  std::string out = prefix + ": state=" + file_source_state_name(machine.state) + file_counts(machine);
  append_last_fields(out, machine.last_transition, machine.last_error);
  return out;
}
