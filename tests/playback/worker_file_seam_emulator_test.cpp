// An audio file that a rebuilt session resumes: the receiver emulator drops
// the control connection mid-file, the heartbeat rebuilds the session on a
// new connection, and the file goes on from where the receiver stopped
// hearing it. FFmpeg's own decode of the file is the judge of where each
// connection's audio sits in the file, so the seam (frames lost or repeated
// between the two) is measured, not taken from the sender; the emulator's own
// arrival times tell how long the listener waited for new audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "support/pcm_likeness.h"
#include "support/session_emulator_support.h"
#include "supervised_session.h"
#include "support/audio_file_fixture.h"
#include "support/worker_emulator_support.h"
#include "support/host_stall_witness.h"
#include "support/stalled_cuts.h"
#include "support/starvation_report.h"
#include "support/stream_jump_watch.h"
#include "support/thread_timer.h"

using namespace std::chrono_literals;

namespace {

using namespace playback_test;
using duv_test::correlation;

constexpr uint64_t kWindow = 1024;

// Band-limited noise (different on each channel, the same on every run)
// under a slow chirp: every stretch of it is unlike every other, so a window
// has one true place in the file; kept below 800 Hz so that the stream's
// slight resampling keeps a window's likeness.
bool make_noise_file(const std::filesystem::path& path, double seconds, const char* codec) {
  return duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "aevalsrc=0.1*sin(2*PI*(100*t+6*t*t))+(random(0)-0.5)|"
                              "0.1*sin(2*PI*(150*t+3*t*t))+(random(1)-0.5):s=44100:d=" + std::to_string(seconds),
                              "-af", "lowpass=f=800,lowpass=f=800,volume=2.5", "-c:a", codec, path.string()},
                             std::chrono::seconds(60))
             .exit_code == 0;
}

// What the sender sent on the first connection before the drop, from the
// sequence numbers and RTP timestamps of the datagrams the emulator read: a
// starved emulator's socket queue overflows in a buffered stream's pre-roll
// burst, and its kernel counts the datagrams it dropped. Any other datagram
// missing from the span was never sent.
struct FirstStreamSpan {
  int64_t received = 0;
  uint16_t first_seq = 0, last_seq = 0;
  uint32_t first_rtp = 0, last_rtp = 0;
  int64_t socket_drops = 0;  // the emulator's kernel's count at the last datagram

  void add(const std::string& rtp_line) {
    const auto seq = static_cast<uint16_t>(json_number(rtp_line, "seq"));
    const auto rtp = static_cast<uint32_t>(json_number(rtp_line, "rtp_ts"));
    if (received++ == 0) first_seq = seq, first_rtp = rtp;
    last_seq = seq, last_rtp = rtp;
    socket_drops = std::max<int64_t>(0, json_number(rtp_line, "socket_drops"));
  }
  [[nodiscard]] int64_t sent_frames() const {
    return received == 0 ? 0 : static_cast<int64_t>(static_cast<uint32_t>(last_rtp - first_rtp)) + 352;
  }
  [[nodiscard]] int64_t missed() const {
    return received == 0 ? 0 : static_cast<int64_t>(static_cast<uint16_t>(last_seq - first_seq)) + 1 - received;
  }
};

// The audio of each stream the emulator received, split where the rebuilt
// session's SETUP2 arrived (the old stream is closed before the new
// connection is made), each part decoded by FFmpeg's ALAC decoder. A stream
// ends where the emulator dropped its control connection: a receiver that
// ends its session with the connection plays nothing that arrives after it.
struct ReceivedStreams {
  std::vector<ffmpeg_alac::DecodeResult> decoded;
  int64_t first_audio_ns = -1;      // the first connection's first audio datagram
  int64_t drop_ns = -1;             // when the emulator dropped the connection
  int64_t latency_frames = -1;      // the latency the first connection's SETUP2 announced
  int64_t reconnect_ns = -1;        // the first connection the sender made after the drop
  int64_t rebuilt_record_ns = -1;   // the rebuilt session's RECORD
  int64_t rebuilt_audio_ns = -1;    // the rebuilt session's first audio datagram
  int64_t back_ns = -1;             // when a receiver that went away after the drop came back
  FirstStreamSpan first_span;
  std::vector<int64_t> first_arrivals_ns;  // of each packet of the first stream's decoded audio
};

ReceivedStreams decode_per_stream(const ReceiverEmulator& emulator) {
  const auto cookie = ffmpeg_alac::atom_wrapped_cookie(announced_cookie(emulator));
  std::vector<std::vector<std::vector<uint8_t>>> streams;
  ReceivedStreams out;
  bool dropped = false;
  std::ifstream in(emulator.log_path());
  for (std::string line; std::getline(in, line);) {
    if (contains(line, "\"event\": \"setup2\"")) {
      streams.emplace_back();
      if (streams.size() == 1) out.latency_frames = json_number(line, "latencyMin");
      dropped = false;
    }
    if (contains(line, "\"event\": \"dropped_after_rtp\"")) {
      dropped = true;
      if (out.drop_ns < 0) out.drop_ns = json_number(line, "at_ns");
    }
    if (contains(line, "\"event\": \"connected\"") && out.drop_ns >= 0 && out.reconnect_ns < 0) {
      out.reconnect_ns = json_number(line, "arrival_ns");
    }
    if (contains(line, "\"event\": \"outage_end\"")) out.back_ns = json_number(line, "at_ns");
    if (contains(line, "\"event\": \"record\"") && streams.size() == 2 && out.rebuilt_record_ns < 0) {
      out.rebuilt_record_ns = json_number(line, "arrival_ns");
    }
    if (contains(line, "\"event\": \"rtp\"")) {
      const int64_t arrival_ns = json_number(line, "arrival_ns");
      if (out.first_audio_ns < 0) out.first_audio_ns = arrival_ns;
      if (streams.size() == 2 && out.rebuilt_audio_ns < 0) out.rebuilt_audio_ns = arrival_ns;
    }
    if (contains(line, "\"event\": \"rtp\"") && contains(line, "\"decrypted\": true") && !streams.empty() &&
        !dropped) {
      streams.back().push_back(json_hex_field(line, "payload_hex"));
      if (streams.size() == 1) {
        out.first_span.add(line);
        out.first_arrivals_ns.push_back(json_number(line, "arrival_ns"));
      }
    }
  }
  for (const auto& payloads : streams) out.decoded.push_back(ffmpeg_alac::decode(cookie, payloads));
  return out;
}

bool audible(const std::vector<int16_t>& pcm, uint64_t frame) {
  return std::abs(pcm[2 * frame]) + std::abs(pcm[2 * frame + 1]) > 200;
}

struct Placement {
  uint64_t frame = 0;  // where the window starts in the reference
  double likeness = 0;  // the worse of the two channels there
};

// Likeness of both channels of the received window at `at` with the
// reference at `from`: their sum, and the worse of the two.
std::pair<double, double> both_channels(const std::vector<int16_t>& received, uint64_t at,
                                        const std::vector<int16_t>& reference, uint64_t from) {
  const double left = correlation(received, at, reference, from, kWindow, 0);
  const double right = correlation(received, at, reference, from, kWindow, 1);
  return {left + right, std::min(left, right)};
}

// Where the received window at `at` sits in the reference frames [from, to]
// (the whole reference by default): a coarse pass, then a fine one around the
// best coarse place.
Placement place_window(const std::vector<int16_t>& received, uint64_t at, const std::vector<int16_t>& reference,
                       uint64_t from = 0, uint64_t to = UINT64_MAX) {
  const uint64_t last = std::min(to, reference.size() / 2 - kWindow);
  constexpr uint64_t kCoarse = 8;
  uint64_t best_at = from;
  double best = -3;
  const auto consider = [&](uint64_t f) {
    const double score = both_channels(received, at, reference, f).first;
    if (score > best) best = score, best_at = f;
  };
  for (uint64_t f = from; f <= last; f += kCoarse) consider(f);
  const uint64_t coarse_at = best_at;
  for (uint64_t f = coarse_at > from + kCoarse ? coarse_at - kCoarse : from; f <= std::min(last, coarse_at + kCoarse);
       ++f) {
    consider(f);
  }
  return {best_at, both_channels(received, at, reference, best_at).second};
}

// Frames of the file the stream's audio skips at received frame `frame`.
struct FileCut {
  uint64_t frame = 0;
  uint64_t skipped = 0;
};

// The first file frame after the audio a stream carried from `from` on: the
// window is placed in the file, then walked forward in small hops, each at
// its best place within a few frames of the last, while it stays like the
// file. Audio the stream made up after its source ran dry (the tail of a
// stale stream) is not the file's and ends the walk. Where the sender cut up
// to `max_cut` frames (the host stalled), the walk goes on past the cut
// from the next window's place ahead in the file, and the cut is noted in
// `cuts`. A reference made of copies of a looping file of `file_frames` is
// walked from the first copy, so that the walk has the rest to cross the
// file's end in.
uint64_t end_of_file_audio(const std::vector<int16_t>& received, uint64_t from, const std::vector<int16_t>& reference,
                           uint64_t file_frames, uint64_t max_cut, std::vector<FileCut>& cuts) {
  constexpr uint64_t kHop = 64;
  constexpr uint64_t kReach = 8;
  const Placement start = place_window(received, from, reference);
  EXPECT_GT(start.likeness, 0.95) << "the stream's audio before its end is not the file's";
  uint64_t at = from;
  uint64_t place = start.frame % file_frames;
  const uint64_t last = reference.size() / 2 - kWindow;
  while (at + kHop + kWindow <= received.size() / 2 && place + kHop + kReach <= last) {
    double best = -1;
    uint64_t best_place = 0;
    for (uint64_t f = place + kHop - kReach; f <= place + kHop + kReach; ++f) {
      const double likeness = both_channels(received, at + kHop, reference, f).second;
      if (likeness > best) best = likeness, best_place = f;
    }
    if (best >= 0.95) {
      at += kHop;
      place = best_place;
      continue;
    }
    // The window at the next hop holds the cut; the one after it lies past it.
    const uint64_t past = at + kHop + kWindow;
    const uint64_t unbroken = place + kHop + kWindow;
    if (max_cut == 0 || past + kWindow > received.size() / 2 || unbroken + kReach > last) break;
    const Placement after = place_window(received, past, reference, unbroken + kReach, unbroken + max_cut + kReach);
    if (after.likeness < 0.95) break;
    cuts.push_back({at + kHop, after.frame - unbroken});
    at = past;
    place = after.frame % file_frames;
  }
  return place + kWindow;
}

struct SeamCase {
  const char* name;
  double seconds;
  bool loop;
  // A WAV file is decoded whole; a FLAC file goes through the block pump.
  const char* file_name = "noise.wav";
  const char* codec = "pcm_s16le";
  int32_t stream_type = 96;
  // The audio datagrams each session gets before the emulator drops its
  // connection. A buffered session sends sixteen seconds of the file in about
  // three, then nothing until the file's own pace catches up: its drop comes
  // a few seconds after that, mid-file, while the source still runs.
  int drop_after_rtp = 500;
  // When set, the emulator's --outage after the drop (the receiver goes away
  // for a while and comes back).
  const char* outage = nullptr;
};
void PrintTo(const SeamCase& c, std::ostream* out) { *out << c.name; }

// The seam in file frames. A looping file's audio tells the seam only modulo
// the file's length: it is read as a repeat (up to a whole file) unless it is
// within the placement's tolerance of a loss. A loss in a file longer than the
// repeat allowed then shows as a repeat longer than allowed; a file shorter
// than that cannot show one, and proves that the rebuilt session resumes
// inside the file and plays on.
int64_t seam_in_file(int64_t resumed_at, int64_t first_unheard, int64_t total, bool loop) {
  int64_t seam = resumed_at - first_unheard;
  if (loop) {
    seam = ((seam % total) + total) % total;
    if (seam > 64) seam -= total;
  }
  return seam;
}

class PlaybackWorkerFileSeamConcurrency : public testing::TestWithParam<SeamCase> {};

TEST_P(PlaybackWorkerFileSeamConcurrency, AFileResumedByARebuiltSessionLosesNothingAtTheSeam) {
  const SeamCase& c = GetParam();
  const ShortRtspTimeout timeout;
  const duv_test::ScopedTempCwd dir;
  const std::filesystem::path file = dir.path() / c.file_name;
  ASSERT_TRUE(make_noise_file(file, c.seconds, c.codec));
  const std::vector<int16_t> reference = audio_fixture::ffmpeg_cli_decode(file);
  const auto total = static_cast<int64_t>(c.seconds * 44100);
  ASSERT_EQ(reference.size(), 2u * static_cast<uint64_t>(total));
  // After 4 s of audio (a buffered session's 21 s) the receiver drops the
  // control connection (and the rebuilt session's as long after its start);
  // the heartbeat's rebuild follows at once. A short file played once ends in
  // the rebuilt session before it would be dropped again; a long or looping
  // one, and a buffered one (whose source must still run at the drop, with
  // the file's rest to come), is stopped once the rebuilt session has played
  // a while.
  std::vector<std::string> knobs = {"--drop-after-rtp", std::to_string(c.drop_after_rtp)};
  if (c.outage != nullptr) knobs.insert(knobs.end(), {"--outage", c.outage});
  ReceiverEmulator emulator(knobs);
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::AudioFile, file.string(), c.loop, c.stream_type);
  const int64_t from = duv_test::host_stall_clock_ns();
  const duv_test::StreamJumpWatch watch;
  // The worker thread finds the receiver back, pairs and sets the session up.
  std::optional<duv_test::ThreadTimer> worker_thread;
  {
    WorkerRunner worker(emulator_address(emulator), 1631);
    worker_thread.emplace(worker.thread_id());
    worker_thread->start();
    if (c.loop || c.stream_type == 103 || c.seconds > 8) {
      ASSERT_EQ(wait_for_events(emulator, {"\"event\": \"setup2\""}, 2, 70000ms).size(), 2u) << "no rebuilt session";
      const size_t rebuilt_at = emulator.events({"\"event\": \"rtp\""}).size();
      EXPECT_GE(wait_rtp_count(emulator, rebuilt_at + 250, 20s), rebuilt_at + 250);
      request_stop(StopSource::UserButton, "test_user_stop");
      ASSERT_TRUE(worker.finish(15s));
    } else {
      ASSERT_TRUE(worker.finish(60s)) << "the run did not end by itself";
    }
  }
  (void)worker_thread->end();
  const int64_t to = duv_test::host_stall_clock_ns();
  const std::string stalls = duv_test::host_stalls_text(from, to);
  const std::vector<duv_test::HostStall> stalled = duv_test::host_stalls_between(from, to);
  write_play_settings(SourceKind::TestTone);  // no loop for the tests that follow
  ASSERT_EQ(emulator.events({"\"event\": \"setup2\""}).size(), 2u) << "no rebuilt session, or more than one";

  const ReceivedStreams received = decode_per_stream(emulator);
  const auto& streams = received.decoded;
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_GE(received.latency_frames, 0);
  const int64_t latency_ns = received.latency_frames * 1'000'000'000 / 44100;
  ASSERT_TRUE(streams[0].ok) << streams[0].error;
  ASSERT_TRUE(streams[1].ok) << streams[1].error;
  const std::vector<int16_t>& before = streams[0].pcm;
  const std::vector<int16_t>& after = streams[1].pcm;

  // Where the first connection's file audio ended, and where the second's
  // began (a window just inside its first sound, placed in the file). A
  // looping file is judged against copies of itself, enough for the walk
  // from the first copy to cross its end (a short file's several times);
  // places are taken modulo its length.
  std::vector<int16_t> judge = reference;
  const int64_t copies = c.loop ? 2 + (3 * 44100 / 2 + total - 1) / total : 1;
  for (int64_t copy = 1; copy < copies; ++copy) judge.insert(judge.end(), reference.begin(), reference.end());
  uint64_t last_heard = before.size() / 2;
  while (last_heard > 0 && !audible(before, last_heard - 1)) --last_heard;
  ASSERT_GT(last_heard, 44100u + kWindow);
  // A cut is at most as long as the host stalled.
  const auto max_cut = static_cast<uint64_t>(duv_test::host_stalled_ns(from, to)) * 44100 / 1'000'000'000;
  std::vector<FileCut> cuts;
  const uint64_t walk_from = last_heard - 3 * 44100 / 2;
  const auto first_unheard = static_cast<int64_t>(
      end_of_file_audio(before, walk_from, judge, static_cast<uint64_t>(total), max_cut, cuts));
  // The first stream's audio is unbroken but where the sender gave up audio
  // its clock could no longer send in time because the host stalled.
  for (const FileCut& cut : cuts) {
    const uint64_t packet = cut.frame / 352;
    const std::string why =
        packet < received.first_arrivals_ns.size()
            ? duv_test::unexcused_cut_text(received.first_arrivals_ns[packet], cut.skipped, watch.jumps(), latency_ns,
                                          from, stalled)
            : "no packet holds it";
    std::printf("a cut of %llu file frames at frame %llu of the first stream\n",
                static_cast<unsigned long long>(cut.skipped), static_cast<unsigned long long>(cut.frame));
    EXPECT_EQ(why, "") << cut.skipped << " file frames missing at frame " << cut.frame << " of the first stream; "
                       << duv_test::stream_jumps_text(watch.jumps(), from) << "; " << stalls;
  }
  uint64_t first_heard = 0;
  while (first_heard < after.size() / 2 && !audible(after, first_heard)) ++first_heard;
  ASSERT_GT(after.size() / 2, first_heard + 3 * kWindow);
  const uint64_t after_window = first_heard + kWindow;
  const Placement start_of_after = place_window(after, after_window, judge);
  EXPECT_GT(start_of_after.likeness, 0.95);
  const int64_t resumed_at = static_cast<int64_t>(start_of_after.frame) - static_cast<int64_t>(after_window - first_heard);
  // > 0: frames never heard; < 0: frames heard twice.
  const int64_t seam = seam_in_file(resumed_at, first_unheard, total, c.loop);
  RecordProperty("seam_frames", std::to_string(seam));
  std::printf("seam: first connection heard up to file frame %lld, second resumed at %lld: %lld frames\n",
              static_cast<long long>(first_unheard), static_cast<long long>(resumed_at), static_cast<long long>(seam));
  ASSERT_GE(received.drop_ns, 0);
  ASSERT_GE(received.first_audio_ns, 0);
  // A stream runs ahead of its play time, a buffered one by seconds, a live
  // one by the latency: a real receiver holds what it got and has not yet
  // played, and drops it with the connection (here everything received counts
  // as heard). The lead at the drop, from the emulator's own clock: the audio
  // sent (a real receiver asks again for the datagrams it missed) less the
  // audio due to play by the moment it dropped the connection, play starting
  // the announced latency after the first datagram arrived. A starved
  // emulator drops the connection a while after the datagram that triggers it
  // has arrived, and plays on until then.
  const FirstStreamSpan& span = received.first_span;
  const int64_t due_frames =
      (received.drop_ns - received.first_audio_ns) / 1000 * 44100 / 1000000 - received.latency_frames;
  const int64_t lead = std::max<int64_t>(0, span.sent_frames() - std::max<int64_t>(0, due_frames));
  RecordProperty("lead_at_drop_frames", std::to_string(lead));
  // The audio the first stream's clock gave up for host stalls: it took the
  // stream's packets as much longer to leave, and was cut from the file. A
  // cut follows its give-up within twice the latency: one given up once the
  // walked end of the stream was near shows in the walk, or was never sent.
  const auto given_up = static_cast<int64_t>(
      duv_test::stalled_given_up_frames(watch.jumps(), latency_ns, received.first_audio_ns, received.drop_ns, stalled));
  const int64_t walked_end_sent_ns = received.first_arrivals_ns[std::min<size_t>(
      walk_from / 352, received.first_arrivals_ns.size() - 1)];
  const auto given_up_near_end = static_cast<int64_t>(duv_test::stalled_given_up_frames(
      watch.jumps(), latency_ns, walked_end_sent_ns - 2 * latency_ns - duv_test::kJumpSeenLateNs, received.drop_ns,
      stalled));
  int64_t cut_in_walk = 0;
  for (const FileCut& cut : cuts) cut_in_walk += static_cast<int64_t>(cut.skipped);
  const std::string lead_text = "lead at the drop: " + std::to_string(span.sent_frames()) + " frames sent, " +
                                std::to_string(due_frames) + " due to play, " + std::to_string(given_up) +
                                " given up for host stalls; the emulator missed " +
                                std::to_string(span.missed()) + " of the first connection's datagrams, its socket " +
                                "dropped " + std::to_string(span.socket_drops) + "; " + stalls + "; " +
                                duv_test::host_load_text();
  std::printf("%s\n", lead_text.c_str());
  EXPECT_LE(span.missed(), span.socket_drops) << "the sender skipped datagrams; " << lead_text;
  // A few frames either way are the placement's own tolerance (the stream
  // resamples slightly); nothing may be lost: a receiver that drops its
  // session loses the lead it held unplayed, so the rebuilt session resumes
  // no later than what was due to play by the drop. It resumes from what the
  // receiver can have played by its last answered /feedback, at most one
  // heartbeat interval (2 s) before the drop: what a stream held ahead of
  // that is heard twice here.
  // A looping file no longer than the lead cannot show it: its seam reads
  // only modulo the file's length. A stall that made the clock give audio up
  // shortened the lead by as much (the packets left that much later): the
  // lead it would have had decides. The audio cut for a stall and never sent
  // is lost at the seam, unless the walk over the first stream's end met it.
  const int64_t judged_lead = c.loop && lead + given_up >= total ? 0 : lead;
  const int64_t cut_at_seam = std::max<int64_t>(0, given_up_near_end - cut_in_walk);
  EXPECT_LE(seam, 64 - judged_lead + cut_at_seam) << "audio lost at the seam; " << lead_text;
  EXPECT_GE(seam, -5 * 44100 / 2 - lead) << "too much heard twice; " << lead_text;
  ASSERT_GE(received.reconnect_ns, 0);
  ASSERT_GE(received.rebuilt_record_ns, 0);
  ASSERT_GE(received.rebuilt_audio_ns, 0);
  const auto ms_between = [](int64_t from_ns, int64_t to_ns) { return (to_ns - from_ns) / 1000000; };
  // A wait on the clock is stretched by what the host stalled within it.
  const auto stalled_ms = [](int64_t from_ns, int64_t to_ns) {
    return duv_test::host_stalled_ns(from_ns, to_ns) / 1000000;
  };
  const int64_t drop_to_reconnect_ms = ms_between(received.drop_ns, received.reconnect_ns);
  const int64_t record_to_new_audio_ms = ms_between(received.rebuilt_record_ns, received.rebuilt_audio_ns);
  RecordProperty("drop_to_new_audio_ms", std::to_string(ms_between(received.drop_ns, received.rebuilt_audio_ns)));
  std::printf("drop to new connection: %lld ms, to rebuilt RECORD: %lld ms, to new audio: %lld ms\n",
              static_cast<long long>(drop_to_reconnect_ms),
              static_cast<long long>(ms_between(received.drop_ns, received.rebuilt_record_ns)),
              static_cast<long long>(ms_between(received.drop_ns, received.rebuilt_audio_ns)));
  // The dropped connection is noticed within a wait slice of the heartbeat,
  // not at its fifth failed /feedback (over eight seconds), and a buffered
  // stream does not first play out what it holds into the dead session: the
  // new connection follows the drop at once. Pairing and SETUP after it take
  // what CPU the host gives them and are not judged by the clock. A buffered
  // stream's first packets, sent at the pre-roll's burst rate, follow the
  // rebuilt RECORD at once.
  if (c.outage == nullptr) {
    EXPECT_LT(drop_to_reconnect_ms, 2500 + stalled_ms(received.drop_ns, received.reconnect_ns))
        << duv_test::host_stalls_text(received.drop_ns, received.reconnect_ns) << "; " << duv_test::host_load_text();
  } else {
    // A receiver that is back is found within the rebuild's longest pause
    // (2 s); the stream follows within a second of pairing and SETUP, plus
    // the time the worker thread meanwhile stood ready with no core outside
    // the host's stalls and the time the host stood still.
    ASSERT_GE(received.back_ns, 0);
    const int64_t back_to_new_audio_ms = ms_between(received.back_ns, received.rebuilt_audio_ns);
    const auto at = [](int64_t ns) { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)); };
    const duv_test::ThreadFigures worker_meanwhile =
        worker_thread->between(at(received.back_ns), at(received.rebuilt_audio_ns));
    RecordProperty("back_to_new_audio_ms", std::to_string(back_to_new_audio_ms));
    std::printf("receiver away for %lld ms; back to new audio: %lld ms, the worker thread meanwhile %s\n",
                static_cast<long long>(ms_between(received.drop_ns, received.back_ns)),
                static_cast<long long>(back_to_new_audio_ms), duv_test::figures_text(worker_meanwhile).c_str());
    EXPECT_LT(back_to_new_audio_ms,
              3000 + worker_meanwhile.ready.count() + stalled_ms(received.back_ns, received.rebuilt_audio_ns))
        << "the worker thread meanwhile " << duv_test::figures_text(worker_meanwhile) << "; "
        << duv_test::host_stalls_text(received.back_ns, received.rebuilt_audio_ns) << "; "
        << duv_test::host_load_text();
  }
  if (c.stream_type == 103) {
    EXPECT_LT(record_to_new_audio_ms, 1000 + stalled_ms(received.rebuilt_record_ns, received.rebuilt_audio_ns))
        << duv_test::host_stalls_text(received.rebuilt_record_ns, received.rebuilt_audio_ns) << "; "
        << duv_test::host_load_text();
  }
  EXPECT_FALSE(g_state.playback_active.load());
}

INSTANTIATE_TEST_SUITE_P(Files, PlaybackWorkerFileSeamConcurrency,
                         testing::Values(SeamCase{"PlayedOnce", 16.0, false}, SeamCase{"Looping", 6.0, true},
                                         // Shorter than the audio queued when the stream is dropped.
                                         SeamCase{"ShortLooping", 0.3, true},
                                         SeamCase{"BlockPumpLooping", 6.0, true, "noise.flac", "flac"},
                                         SeamCase{"Buffered", 48.0, false, "noise.wav", "pcm_s16le", 103, 2600},
                                         // The receiver refuses connections for 20 s after the drop.
                                         SeamCase{"AfterTheReceiverRefusedFor20s", 16.0, false, "noise.wav",
                                                  "pcm_s16le", 96, 500, "refuse=20"}),
                         [](const testing::TestParamInfo<SeamCase>& info) { return info.param.name; });

}  // namespace
