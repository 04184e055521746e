// The first file frame a stale stream never sent, from the source's position,
// the file's length, what the session submitted and what it left unsent.
#include <gtest/gtest.h>

#include "playback/file_resume_rewind.h"

#include <mutex>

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

}  // namespace
