// The first file frame a stale stream never sent, from the source's position,
// the file's length, what the session submitted and what it left unsent.
#include <gtest/gtest.h>

#include "playback/worker/file_resume_rewind.h"

#include <mutex>

#include "support/stepped_sender_clock.h"

namespace {

struct RewindCase {
  const char* name;
  uint64_t position, file_frames, submitted, unsent;
  uint64_t expected;
};
void PrintTo(const RewindCase& c, std::ostream* out) { *out << c.name; }

class FileResumeRewind : public testing::TestWithParam<RewindCase> {};

TEST_P(FileResumeRewind, StepsBackToTheFirstFrameNeverSent) {
  const RewindCase& c = GetParam();
  EXPECT_EQ(file_frame_not_yet_sent(c.position, c.file_frames, c.submitted, c.unsent), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileResumeRewind,
    testing::Values(
        RewindCase{"WithinThePass", 50000, 100000, 40000, 3000, 47000},
        RewindCase{"NeverPastWhatTheSessionSubmitted", 50000, 100000, 1000, 3000, 49000},
        RewindCase{"TheEndOfAFilePlayedOnceStaysTheEnd", 100000, 100000, 100000, 0, 100000},
        RewindCase{"LengthNotKnownStopsAtTheStart", 1000, 0, 90000, 3000, 0},
        // A looping file that wrapped 1000 frames ago: 2000 of the unsent
        // frames are the previous pass's tail.
        RewindCase{"IntoThePreviousPassTail", 1000, 100000, 290000, 3000, 98000},
        // A file shorter than what was queued: more than a whole pass unsent.
        RewindCase{"MoreThanAWholePassUnsent", 1000, 30000, 290000, 88000, 3000},
        // The block pump counts on across passes: 250000 is frame 50000.
        RewindCase{"PositionCountedOnAcrossPasses", 253000, 100000, 253000, 3000, 50000},
        RewindCase{"PositionCountedOnBackIntoTheFirstPass", 101000, 100000, 101000, 3000, 98000}),
    [](const testing::TestParamInfo<RewindCase>& info) { return info.param.name; });

// A buffered stream carries the file frame for frame from where its session
// started, and is sent ahead of its play time: a rebuilt one resumes where the
// stream stood when the receiver last answered a /feedback, or where its play
// time stood then, whichever is earlier. Times are on the sender's clock.
struct BufferedRewindCase {
  const char* name;
  uint64_t position, submitted, sent_at_answered_feedback;
  int64_t answered_ms_after_first_send;
  uint32_t latency_frames;
  uint64_t expected;
};
void PrintTo(const BufferedRewindCase& c, std::ostream* out) { *out << c.name; }

class BufferedFileResumeRewind : public testing::TestWithParam<BufferedRewindCase> {};

TEST_P(BufferedFileResumeRewind, ResumesWhereTheReceiverCanHavePlayedWhenItLastAnswered) {
  const BufferedRewindCase& c = GetParam();
  FileResumePosition resume;
  resume.frame.store(c.position);
  SourceReservoir reservoir;
  reservoir.ingress_frames.store(c.submitted);
  reservoir.bridged_frames.store(c.submitted);
  StreamHandle handle;
  {
    constexpr int64_t kFirstSendNs = 7'000'000'000;
    std::lock_guard<std::mutex> lock(handle.mutex);
    handle.sent_frames = c.sent_at_answered_feedback + 88200;
    handle.sent_frames_at_answered_feedback = c.sent_at_answered_feedback;
    handle.packet_clock.first_send_ns = kFirstSendNs;
    handle.packet_clock.first_send_set = true;
    handle.answered_feedback_ns = kFirstSendNs + c.answered_ms_after_first_send * 1'000'000;
  }
  rewind_buffered_file_resume_to_answered(resume, handle, reservoir, c.latency_frames);
  EXPECT_EQ(resume.frame.load(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferedFileResumeRewind,
    testing::Values(
        // Started at 300000 (a rebuilt session), 250000 frames answered for
        // long after their play time.
        BufferedRewindCase{"FromTheSessionsStartOn", 900000, 600000, 250000, 60000, 22050, 550000},
        BufferedRewindCase{"NothingAnsweredResumesWhereTheSessionStarted", 500000, 200000, 0, 60000, 22050, 300000},
        // Sixteen seconds sent in the first three: the receiver holds what it
        // has not played, 3 s less the latency of half a second had come.
        BufferedRewindCase{"DropDuringTheOpeningBurst", 1000000, 700000, 705600, 3000, 22050, 300000 + 110250},
        // Past the burst, a source that fed the stream slower than its play
        // time leaves the sent count the smaller.
        BufferedRewindCase{"SteadyStateSentIsTheSmaller", 1000000, 700000, 441000, 12000, 22050, 300000 + 441000},
        // Answered before the latency had passed: nothing can have been played.
        BufferedRewindCase{"AnsweredBeforeAnyPlayTime", 1000000, 700000, 352000, 300, 22050, 300000},
        // The padded last packet counts more than the file had.
        BufferedRewindCase{"APaddedLastPacketStaysAtTheEnd", 100000, 100000, 100100, 60000, 22050, 100000}),
    [](const testing::TestParamInfo<BufferedRewindCase>& info) { return info.param.name; });

// A live stream is sent at its play pace, and the receiver plays each packet
// the latency after it came: when the receiver last answered a /feedback it
// still held the latency's worth unplayed, which it drops with the
// connection. A rebuilt live session resumes from what was due to play by
// that answer, or from what was sent by then when that is less, the same
// rule as a buffered stream's. The sender's clock is stepped: the first packet
// goes out, the receiver answers a while later, and the stream sends on.
constexpr uint64_t kSourcePositionForCases = 1'000'000;

struct LiveRewindCase {
  const char* name;
  int64_t answered_ms_after_first_send;  // < 0: never answered
  uint64_t sent_at_answer, sent_at_drop;
  uint32_t latency_frames;
  uint64_t expected;
};
void PrintTo(const LiveRewindCase& c, std::ostream* out) { *out << c.name; }

class LiveFileResumeRewind : public testing::TestWithParam<LiveRewindCase> {};

TEST_P(LiveFileResumeRewind, ResumesFromWhatWasDueToPlayWhenTheReceiverLastAnswered) {
  const LiveRewindCase& c = GetParam();
  constexpr uint64_t kSubmitted = 700'000;
  FileResumePosition resume;
  resume.frame.store(kSourcePositionForCases);
  SourceReservoir reservoir;
  reservoir.ingress_frames.store(kSubmitted);
  reservoir.bridged_frames.store(kSubmitted);
  SteppedSenderClock clock;
  StreamHandle handle;
  handle.sender_clock = clock.clock();
  {
    std::lock_guard<std::mutex> lock(handle.mutex);
    note_rtp_packet_clock_at(handle.packet_clock, 100, 0, 900, 352, handle.sender_clock.now_ns());
  }
  if (c.answered_ms_after_first_send >= 0) {
    handle.sender_clock.wait_until_ns(handle.sender_clock.now_ns() + c.answered_ms_after_first_send * 1'000'000);
    {
      std::lock_guard<std::mutex> lock(handle.mutex);
      handle.sent_frames = c.sent_at_answer;
    }
    note_feedback_answered(handle);
  }
  handle.sender_clock.wait_until_ns(handle.sender_clock.now_ns() + 1'500'000'000);
  {
    std::lock_guard<std::mutex> lock(handle.mutex);
    handle.sent_frames = c.sent_at_drop;
  }
  rewind_file_resume_to_unsent(resume, handle, reservoir, c.latency_frames);
  EXPECT_EQ(resume.frame.load(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveFileResumeRewind,
    testing::Values(
        // Ten seconds sent in ten, answered then: two seconds of latency were
        // held unplayed, and a second and a half went out after the answer.
        LiveRewindCase{"TheLatencyHeldUnplayedIsSentAgain", 10000, 441000, 507150, 88200,
                       kSourcePositionForCases - (507150 - (441000 - 88200))},
        // A sender that fell behind its pace had sent less than was due.
        LiveRewindCase{"ASenderBehindItsPaceSentLessThanWasDue", 10000, 300000, 366150, 88200,
                       kSourcePositionForCases - 66150},
        // Answered before the latency had passed: nothing can have been played.
        LiveRewindCase{"AnsweredBeforeAnyPlayTime", 1000, 44100, 110250, 88200, kSourcePositionForCases - 110250},
        LiveRewindCase{"NeverAnswered", -1, 0, 110250, 88200, kSourcePositionForCases - 110250},
        // Never further back than what this session submitted.
        LiveRewindCase{"NeverPastWhatTheSessionSubmitted", -1, 0, 900000, 88200, kSourcePositionForCases - 700000}),
    [](const testing::TestParamInfo<LiveRewindCase>& info) { return info.param.name; });

}  // namespace
