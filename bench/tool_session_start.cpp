// Two measurements of a session's start against the Python receiver
// emulator on loopback; the arrival times are the emulator's kernel stamps on
// this process's monotonic clock.
//
//   tool_session_start
// The protocol steps alone, from connect_with_pin to the first RTP datagram:
// connect, GET /info, pair-setup, SETUP1 with the event channel, SETUP2,
// RECORD, the first time-sync packet, the RTP start gate, the stream handle it
// binds, and a live 1 kHz tone pushed block by block (one 352-frame block per
// 8 ms, as a live source would) through the encoder until the first audio
// packet is on the wire. Prints, for each of 10 runs and as medians: wall time
// to the first time-sync and to the first RTP datagram, and this process's CPU
// time up to the first RTP datagram sent; apart from them the emulator's own
// SRP work (its process time in M2 and M3).
//
//   tool_session_start tone|wav|flac|file:PATH|capture|capture-shared [RUNS] [PROFILE]
// Play to the first RTP datagram at the emulator for one source, through the
// playback worker as the window starts it (a typed address, no scan): the
// tone, a WAV file, a FLAC file (the compressed route), a file of the
// caller's (an hour-long audiobook, say), or loopback capture of
// a private PulseAudio daemon's default output (a 44.1 kHz null sink) while
// pacat plays a 1 kHz tone into it; capture-shared is the same with a loopback
// from that sink's monitor to a second sink, as a "virtual output" that feeds
// the speakers has. Each run has a fresh emulator and is stopped by
// the user's stop once its first datagram has arrived. PROFILE is the latency
// profile's number, by default that of the window for the source: 1
// (monitoring) for capture, 2 (music streaming) for the others. Prints one
// line per run and the median; interleave the sources from the shell.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/receiver_emulator_process.h"
#include "pipeline/pcm_queues.h"
#include "playback/app_state.h"
#include "played_worker.h"
#include "session/connect_pair.h"
#include "session/rtp_start.h"
#include "session/session_serializer.h"
#include "session/setup_record.h"
#include "session/teardown.h"
#include "support/pulse_test_daemon.h"
#include "support/test_support.h"

namespace {

double now_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double number_field(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  const size_t at = line.find(marker);
  return at == std::string::npos ? 0.0 : std::stod(line.substr(at + marker.size()));
}

// The index-th 352-frame stereo block of a 1 kHz tone.
PcmBlock tone_block(uint64_t index) {
  constexpr uint64_t kFrames = 352;
  PcmBlock block(kFrames * 2);
  for (uint64_t i = 0; i < kFrames; ++i) {
    const double phase = 2.0 * M_PI * 1000.0 * static_cast<double>(index * kFrames + i) / 44100.0;
    block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(8000.0 * std::sin(phase));
  }
  return block;
}

uint64_t packets_sent(StreamHandle& handle) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  return handle.packets_sent;
}

// Pushes live tone blocks until the handle has sent its first packet; the
// number of blocks pushed, 0 when none went out within two seconds.
uint64_t push_until_first_packet(StreamHandle& handle) {
  const auto period = std::chrono::microseconds(7982);  // 352 frames at 44.1 kHz
  auto next_block = std::chrono::steady_clock::now();
  for (uint64_t index = 0; index < 250; ++index) {
    PcmBlock block = tone_block(index);
    if (!push_pcm_or_return(handle, block)) return 0;
    next_block += period;
    while (std::chrono::steady_clock::now() < next_block) {
      if (packets_sent(handle) > 0) return index + 1;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return 0;
}

// The emulator's arrival stamp of the first event of a kind recorded after `before` of them.
double first_arrival_ms(const ReceiverEmulator& emulator, const std::vector<std::string>& kind, size_t before) {
  const std::vector<std::string> events = emulator.wait_events(kind, before + 1);
  return events.size() > before ? number_field(events[before], "arrival_ns") / 1e6 : 0.0;
}

int run_protocol_steps() {
  ReceiverEmulator emulator;
  if (emulator.port() == 0) {
    std::fprintf(stderr, "emulator did not start\n");
    return 1;
  }
  ReceiverRecord receiver;
  receiver.device_id = "AA:BB:CC:DD:EE:01";
  receiver.raop_port = emulator.port();
  receiver.addrs = {"127.0.0.1"};
  const std::vector<std::string> sync_kind = {"\"event\": \"control_datagram\"", "\"pt\": 84"};
  const std::vector<std::string> rtp_kind = {"\"event\": \"rtp\""};
  std::vector<double> sync_wall, rtp_wall, cpu, srp, connect_wall;
  for (int run = 0; run < 10; ++run) {
    ControlSession session;
    StreamHandle handle;
    std::string lines;
    arm_session_serializer(session, lines);
    const size_t srp_lines_before = emulator.events({"srp_ms"}).size();
    const size_t syncs_before = emulator.events(sync_kind).size();
    const size_t rtp_before = emulator.events(rtp_kind).size();
    const double wall_start = now_ms(CLOCK_MONOTONIC);
    const double cpu_start = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    const bool paired = connect_with_pin(session, receiver, "", lines, false);
    connect_wall.push_back(now_ms(CLOCK_MONOTONIC) - wall_start);
    const SetupRecordResult result = setup_record_current_session(session, receiver, {}, lines);
    const bool ready = paired && is_setup_record_proof_complete(result) && snapshot_transport_chain_proof(session).m4;
    if (ready) start_streaming_live_owned(session, result, lines, handle);
    const uint64_t blocks = ready && handle.sender_enabled ? push_until_first_packet(handle) : 0;
    cpu.push_back(now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_start);
    if (blocks == 0) {
      std::fprintf(stderr, "run %d failed:\n%s", run, lines.c_str());
      return 1;
    }
    sync_wall.push_back(first_arrival_ms(emulator, sync_kind, syncs_before) - wall_start);
    rtp_wall.push_back(first_arrival_ms(emulator, rtp_kind, rtp_before) - wall_start);
    const std::vector<std::string> srp_lines = emulator.wait_events({"srp_ms"}, srp_lines_before + 2);
    double emulator_srp = 0.0;
    for (size_t i = srp_lines_before; i < srp_lines.size(); ++i) emulator_srp += number_field(srp_lines[i], "srp_ms");
    srp.push_back(emulator_srp);
    std::printf("run %d: connect and pair %.2f ms, first time-sync %.2f ms, first RTP %.2f ms wall (%llu blocks "
                "pushed); own CPU to first RTP %.2f ms; emulator SRP %.2f ms\n",
                run, connect_wall.back(), sync_wall.back(), rtp_wall.back(), static_cast<unsigned long long>(blocks),
                cpu.back(), srp.back());
    std::string down;
    (void)teardown_and_disconnect(session, down);
  }
  std::printf("connect_with_pin to first RTP datagram, median of 10: wall %.2f ms (first time-sync at %.2f ms, "
              "connect and pair %.2f ms), own CPU %.2f ms; emulator SRP (its process time) %.2f ms\n",
              median(rtp_wall), median(sync_wall), median(connect_wall), median(cpu), median(srp));
  return 0;
}

// The sources of a worker run, set up once for all runs of a process.
struct SourceUnderTest {
  SourceKind kind = SourceKind::TestTone;
  std::string file;
  std::unique_ptr<duv_test::PulseTestDaemon> daemon;
  std::unique_ptr<duv_test::BackgroundChild> player;
};

// Twenty seconds of a two-tone stereo signal, 44.1 kHz 16-bit, written by FFmpeg.
std::string write_test_file(const std::filesystem::path& dir, bool flac) {
  const std::string path = (dir / (flac ? "start.flac" : "start.wav")).string();
  const duv_test::ChildResult r = duv_test::run_child(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100:duration=20", "-f", "lavfi", "-i",
       "sine=frequency=660:sample_rate=44100:duration=20", "-filter_complex", "[0:a][1:a]amerge=inputs=2", "-ar",
       "44100", "-sample_fmt", "s16", "-c:a", flac ? "flac" : "pcm_s16le", path},
      std::chrono::seconds(60));
  return r.exit_code == 0 ? path : std::string();
}

bool prepare_source(const std::string& name, const std::filesystem::path& dir, SourceUnderTest& source) {
  if (name == "wav" || name == "flac") {
    source.kind = SourceKind::AudioFile;
    source.file = write_test_file(dir, name == "flac");
    return !source.file.empty();
  }
  if (name.starts_with("file:")) {
    source.kind = SourceKind::AudioFile;
    source.file = name.substr(5);
    return std::filesystem::is_regular_file(source.file);
  }
  if (name == "capture" || name == "capture-shared") {
    source.kind = SourceKind::WasapiLoopback;
    source.daemon = std::make_unique<duv_test::PulseTestDaemon>(std::vector<duv_test::NullSinkSpec>{
        {"out44", "float32le", 44100, 2, ""}, {"speakers", "float32le", 44100, 2, ""}});
    if (!source.daemon->ready()) return false;
    // A "virtual output": the captured sink feeds the speakers through a
    // loopback, so the capture may not restart the sink's clock.
    if (name == "capture-shared" &&
        source.daemon->pactl({"load-module", "module-loopback", "source=out44.monitor", "sink=speakers"}).exit_code !=
            0) {
      return false;
    }
    const auto raw = duv_test::write_sine_raw(source.daemon->dir(), 1000.0, 0.5, 44100, 600, "tone");
    source.player = source.daemon->play_raw("out44", raw, 44100);
    return source.player != nullptr;
  }
  return true;
}

// One Play to its first RTP datagram at a fresh emulator, in milliseconds; -1
// when none arrived within ten seconds.
double play_to_first_rtp_ms(const SourceUnderTest& source, LatencyProfileId profile, uint64_t session_id) {
  ReceiverEmulator emulator;
  if (emulator.port() == 0) return -1;
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.source_kind = source.kind;
    g_state.latency_profile = profile;
    g_state.audio_file_path = source.file;
    g_state.loop_audio_file.store(false);
    g_state.discovered_receivers.clear();
  }
  const double play_ms = now_ms(CLOCK_MONOTONIC);
  PlayedWorker worker("127.0.0.1:" + std::to_string(emulator.port()), session_id);
  const double arrival_ms = first_arrival_ms(emulator, {"\"event\": \"rtp\""}, 0);
  worker.stop_and_join();
  return arrival_ms > 0 ? arrival_ms - play_ms : -1;
}

int run_source_starts(const std::string& name, int runs, LatencyProfileId profile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("duv_session_start_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  SourceUnderTest source;
  if (!prepare_source(name, dir, source)) {
    std::fprintf(stderr, "the %s source could not be prepared\n", name.c_str());
    return 1;
  }
  std::vector<double> figures;
  for (int run = 0; run < runs; ++run) {
    const double ms = play_to_first_rtp_ms(source, profile, 1800 + static_cast<uint64_t>(run));
    std::printf("%s run %d: Play to first RTP %.1f ms\n", name.c_str(), run, ms);
    if (ms < 0) return 1;
    figures.push_back(ms);
  }
  std::printf("%s Play to first RTP, median of %d: %.1f ms (min %.1f, max %.1f)\n", name.c_str(), runs,
              median(figures), *std::min_element(figures.begin(), figures.end()),
              *std::max_element(figures.begin(), figures.end()));
  source.player.reset();
  source.daemon.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return run_protocol_steps();
  const std::string name = argv[1];
  if (name != "tone" && name != "wav" && name != "flac" && !name.starts_with("file:") && name != "capture" &&
      name != "capture-shared") {
    std::fprintf(stderr, "usage: %s [tone|wav|flac|file:PATH|capture|capture-shared [RUNS] [PROFILE]]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int profile_number = argc > 3 ? std::atoi(argv[3]) : (name.rfind("capture", 0) == 0 ? 1 : 2);
  const LatencyProfileId profile =
      profile_number == 1 ? LatencyProfileId::Monitoring60ms : LatencyProfileId::MusicStreaming2000ms;
  return run_source_starts(name, runs, profile);
}
