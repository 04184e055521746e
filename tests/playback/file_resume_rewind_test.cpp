// The first file frame a stale stream never sent, from the source's position,
// the file's length, what the session submitted and what it left unsent.
#include <gtest/gtest.h>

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
