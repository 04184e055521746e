#pragma once
// A playback worker run against the receiver emulator on loopback: the Play
// settings written into the application state, the worker on its own thread
// with a watchdog (a run that outlives its deadline is stopped, and the test
// fails), and the emulator's audio decoded by FFmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ffmpeg_alac.h"
#include "support/receiver_emulator_process.h"
#include "playback/app_state.h"
#include "playback/worker/playback_worker.h"
#include "playback/stop_request.h"
#include "session/session_serializer.h"
#include "support/thread_timer.h"
#include "support/test_support.h"

namespace playback_test {

struct PlaySettings {
  SourceKind source = SourceKind::TestTone;
  LatencyProfileId profile = LatencyProfileId::Monitoring60ms;
  std::string audio_file_path;
  bool loop_audio_file = false;
};

inline void write_play_settings(SourceKind source, const std::string& path = "", bool loop = false,
                                int32_t stream_type = 96) {
  PlaySettings play;
  play.source = source;
  play.audio_file_path = path;
  play.loop_audio_file = loop;
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  g_state.source_kind = play.source;
  g_state.latency_profile = play.profile;
  g_state.audio_file_path = play.audio_file_path;
  g_state.loop_audio_file.store(play.loop_audio_file);
  g_state.stream_type.store(stream_type);
  g_state.rtp_payload_type_mode.store(0);
  g_state.pt106_lab_mode.store(false);
  g_state.alac_lane_mode.store(AlacLaneMode::AutoNativeAppleOnly);
  g_state.experiment30_engine.store(false);
  g_state.discovered_receivers.clear();
  // Full gain, so the receiver hears the source's own samples.
  (void)set_live_source_gain(g_state.playback_control, 1.0f);
}

// One Play as the window starts it: flags reset, the control session armed,
// the worker thread with the arguments the window would give it.
class WorkerRunner {
 public:
  WorkerRunner(const std::string& typed_address, uint64_t session_id, bool prefer_ipv6 = false) {
    args_.typed_address = typed_address;
    args_.session_id = session_id;
    args_.prefer_ipv6 = prefer_ipv6;
    g_state.stop.store(false);
    reset_stop_source(session_id);
    g_state.playback_active.store(true);
    {
      // As Play does before it starts the worker: a new generation of the
      // control session, so this run may send its own TEARDOWN.
      std::string lines;
      std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
      arm_session_serializer(g_state.control_session, lines);
    }
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] {
      thread_id_.store(duv_test::this_thread_id());
      playback_worker_main(args_);
      ended_ = std::chrono::steady_clock::now();
      done_.store(true);
    });
  }
  ~WorkerRunner() { (void)finish(std::chrono::seconds(30)); }
  WorkerRunner(const WorkerRunner&) = delete;
  WorkerRunner& operator=(const WorkerRunner&) = delete;

  [[nodiscard]] bool done() const { return done_.load(); }
  // The worker thread's id; waits (at most 10 s) for the thread to run.
  [[nodiscard]] pid_t thread_id() const {
    (void)duv_test::wait_until([this] { return thread_id_.load() != 0; }, std::chrono::seconds(10));
    return thread_id_.load();
  }
  // Waits for the run to end by itself; past the deadline the watchdog stops
  // it and the result is false.
  [[nodiscard]] bool finish(std::chrono::milliseconds deadline) {
    if (!thread_.joinable()) return in_time_;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done_.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    in_time_ = done_.load();
    if (!in_time_) request_stop(StopSource::Internal, "test_watchdog");
    thread_.join();
    return in_time_;
  }
  [[nodiscard]] std::chrono::milliseconds run_time() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
  }

 private:
  PlaybackWorkerArgs args_;
  std::atomic<pid_t> thread_id_{0};
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool in_time_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point ended_;
};

// What a finished run left of its control session: empty when the connection,
// its sockets and its service threads are all gone, else what is left.
inline std::string control_session_leftovers() {
  std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
  const ControlSession& s = g_state.control_session;
  std::string left;
  if (s.connected) left += "connected ";
  if (s.client != nullptr) left += "client ";
  if (s.control_socket != -1) left += "control_socket ";
  if (s.timing_socket != -1) left += "timing_socket ";
  if (s.event_socket != -1) left += "event_socket ";
  if (s.timing_responder_thread.joinable()) left += "timing_responder_thread ";
  if (s.rtx_listener_thread.joinable()) left += "rtx_listener_thread ";
  return left;
}

inline std::string emulator_address(const ReceiverEmulator& emulator) {
  return "127.0.0.1:" + std::to_string(emulator.port());
}

// Waits (bounded) until the emulator has recorded `count` audio datagrams.
// The steady clock in nanoseconds, the clock of the emulator's arrival stamps.
inline int64_t monotonic_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A stereo 44.1 kHz PCM16 WAV of a 440 Hz sine, written by the ffmpeg program.
inline bool write_sine_wav(const std::filesystem::path& file, int seconds) {
  return duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-ac", "2",
                              "-c:a", "pcm_s16le", file.string()},
                             std::chrono::seconds(60))
             .exit_code == 0;
}

inline size_t wait_rtp_count(const ReceiverEmulator& emulator, size_t count, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  size_t seen = 0;
  for (;;) {
    seen = emulator.events({"\"event\": \"rtp\""}).size();
    if (seen >= count || std::chrono::steady_clock::now() > end) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The ALAC configuration the sender announced in SETUP2, as the emulator saw it.
inline std::vector<uint8_t> announced_cookie(const ReceiverEmulator& emulator) {
  const auto setup2 = emulator.events({"\"event\": \"setup2\""});
  if (setup2.empty()) return {};
  const std::string& line = setup2.back();
  const size_t at = line.find("\"asc\": \"");
  if (at == std::string::npos) return {};
  const size_t start = at + 8;
  const std::string hex = line.substr(start, line.find('"', start) - start);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Every received audio payload in arrival order, decoded by FFmpeg's ALAC decoder.
// The unsigned number after `"key": ` in an emulator line; 0 when absent (a
// plain search: a run records thousands of long lines).
inline uint64_t json_unsigned(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  const size_t at = line.find(marker);
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + marker.size(), nullptr, 10);
}

// How the emulator received the audio, for a failure about its continuity:
// the packets, the breaks in their sequence numbers (packets that never
// arrived, the first one's place) and the datagrams its socket's queue
// dropped (the emulator itself starved, not the sender at fault); with the
// packet that holds decoded frame `frame` (352 frames a packet).
inline std::string received_sequence_text(const ReceiverEmulator& emulator, uint64_t frame) {
  const std::vector<std::string> rtp = emulator.events({"\"event\": \"rtp\"", "\"decrypted\": true"});
  size_t breaks = 0;
  size_t first_break = 0;
  for (size_t i = 1; i < rtp.size(); ++i) {
    const auto expected = static_cast<uint16_t>(json_unsigned(rtp[i - 1], "seq") + 1);
    if (static_cast<uint16_t>(json_unsigned(rtp[i], "seq")) != expected && breaks++ == 0) first_break = i;
  }
  std::string text = std::to_string(rtp.size()) + " packets received, " + std::to_string(breaks) +
                     " breaks in their sequence";
  if (breaks > 0) text += " (the first before packet " + std::to_string(first_break) + ")";
  const uint64_t dropped = rtp.empty() ? 0 : json_unsigned(rtp.back(), "socket_drops");
  return text + ", the emulator's socket dropped " + std::to_string(dropped) + "; frame " + std::to_string(frame) +
         " is in packet " + std::to_string(frame / 352);
}

inline ffmpeg_alac::DecodeResult decode_received_audio(const ReceiverEmulator& emulator) {
  std::vector<std::vector<uint8_t>> payloads;
  for (const std::string& line : emulator.events({"\"event\": \"rtp\"", "\"decrypted\": true"})) {
    payloads.push_back(json_hex_field(line, "payload_hex"));
  }
  return ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(announced_cookie(emulator)), payloads);
}

// When each packet of decode_received_audio arrived, on the steady clock (the
// kernel's receive stamps).
inline std::vector<int64_t> received_arrivals_ns(const ReceiverEmulator& emulator) {
  std::vector<int64_t> arrivals;
  for (const std::string& line : emulator.events({"\"event\": \"rtp\"", "\"decrypted\": true"})) {
    arrivals.push_back(static_cast<int64_t>(json_unsigned(line, "arrival_ns")));
  }
  return arrivals;
}

// The latency the sender asked the receiver to keep at SETUP2, in ns.
inline int64_t announced_latency_ns(const ReceiverEmulator& emulator) {
  const auto setup2 = emulator.events({"\"event\": \"setup2\""});
  return setup2.empty() ? 0 : static_cast<int64_t>(json_unsigned(setup2.back(), "latencyMin") * 1'000'000'000 / 44100);
}

// The window's console as a person sees it without a verbose switch: every
// line it kept since the last clear, without its timing stamp.
inline void clear_window_console() {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  clear_compacted_log(g_state.compacted_log);
}
inline std::vector<std::string> window_console_texts() {
  std::vector<std::string> texts;
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  for (const std::string& line : g_state.compacted_log.lines) texts.push_back(line.substr(0, line.find(" log_utc=")));
  return texts;
}
// The console's lines after the first one that begins with `first`, up to
// the first one that begins with `last` (or the end); empty when no line
// begins with `first`.
inline std::vector<std::string> window_console_between(const std::string& first, const std::string& last) {
  const std::vector<std::string> texts = window_console_texts();
  std::vector<std::string> between;
  bool inside = false;
  for (const std::string& text : texts) {
    if (inside && text.starts_with(last)) break;
    if (inside) between.push_back(text);
    inside = inside || text.starts_with(first);
  }
  return between;
}

}  // namespace playback_test
