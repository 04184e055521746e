// The first file frame a stale stream never sent, from the source's position,
// the file's length, what the session submitted and what it left unsent.
#include <gtest/gtest.h>

#include "pipeline/pipeline_fixture.h"
#include "playback/file_resume_rewind.h"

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

}  // namespace

// The rewind at a recovery: the reservoir's frames are dropped with the stale
// session; of what the stream holds, a running sender's close still sends the
// whole packets (heard once, so not replayed) and leaves the last partial
// one, while without a sender none of it leaves.
class StaleStreamRewind : public testing::TestWithParam<bool> {};

TEST_P(StaleStreamRewind, ResumesAtTheFirstFrameTheCloseWillNotSend) {
  const bool sender_running = GetParam();
  pipeline_test::UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, pipeline_test::loopback_settings(sink.port));
  pipeline_test::hold_threads(h);
  for (uint64_t first = 0; first < 5000; first += 1000) {
    PcmBlock block = pipeline_test::tone_block(first, 1000);
    ASSERT_TRUE(push_pcm_or_return(h, block));
  }
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.sender_started = sender_running;
  }
  SourceReservoir reservoir;
  reservoir.ingress_frames.store(20000);
  reservoir.bridged_frames.store(12000);
  FileResumePosition resume;
  resume.frame.store(60000);
  resume.file_frames.store(100000);
  rewind_file_resume_to_unsent(resume, h, reservoir);
  EXPECT_EQ(resume.frame.load(), sender_running ? 60000u - 8000u - 5000u % 352u : 60000u - 8000u - 5000u);
  std::lock_guard<std::mutex> lock(h.mutex);
  h.sender_started = false;
}

INSTANTIATE_TEST_SUITE_P(Sender, StaleStreamRewind, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("running") : std::string("gone");
});
