// The received audio matched against what was sent: each run of frames
// missing from it is a cut, no longer than allowed, also one that runs to the
// end; anything else (a changed sample, frames heard twice, sound past the
// end) is where it departs.
#include "support/stalled_cuts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using duv_test::AudioCut;

// Stereo frames whose every sample tells its frame apart.
std::vector<int16_t> frames_from(int first, int count) {
  std::vector<int16_t> out;
  for (int i = first; i < first + count; ++i) {
    out.push_back(static_cast<int16_t>(i + 1));
    out.push_back(static_cast<int16_t>(-3 * i - 1));
  }
  return out;
}

std::vector<int16_t> joined(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(AudioCutMatch, FindsEachRunOfMissingFramesAndDepartsAtAnythingElse) {
  const std::vector<int16_t> expected = frames_from(0, 2000);
  std::vector<int16_t> changed = expected;
  changed[2 * 700] += 1;
  struct Case {
    const char* name;
    std::vector<int16_t> received;
    uint64_t max_skip;
    std::vector<AudioCut> cuts;
    uint64_t departs_at;
  };
  const Case cases[] = {
      {"equal", expected, 0, {}, UINT64_MAX},
      {"one cut", joined({frames_from(0, 500), frames_from(800, 1200)}), 300, {{500, 300}}, UINT64_MAX},
      {"two cuts",
       joined({frames_from(0, 100), frames_from(150, 750), frames_from(1300, 700)}),
       400,
       {{100, 50}, {850, 400}},
       UINT64_MAX},
      {"a cut longer than allowed", joined({frames_from(0, 500), frames_from(800, 1200)}), 299, {}, 500},
      {"a cut where none is allowed", joined({frames_from(0, 500), frames_from(800, 1200)}), 0, {}, 500},
      {"a changed sample", changed, 1000, {}, 700},
      {"frames heard twice", joined({frames_from(0, 450), frames_from(400, 1600)}), 1000, {}, 450},
      {"a cut to the end, then silence", joined({frames_from(0, 1800), std::vector<int16_t>(200, 0)}), 200,
       {{1800, 200}}, UINT64_MAX},
      {"a cut to the end longer than allowed", joined({frames_from(0, 1800), std::vector<int16_t>(200, 0)}), 199,
       {}, 1800},
      {"silence past the end", joined({expected, std::vector<int16_t>(600, 0)}), 0, {}, UINT64_MAX},
      {"sound past the end", joined({expected, frames_from(0, 1)}), 1000, {}, 2000},
  };
  for (const Case& c : cases) {
    const duv_test::CutMatch m = duv_test::match_with_cuts(c.received, expected, c.max_skip);
    EXPECT_EQ(m.departs_at, c.departs_at) << c.name;
    ASSERT_EQ(m.cuts.size(), c.cuts.size()) << c.name;
    for (size_t i = 0; i < c.cuts.size(); ++i) {
      EXPECT_EQ(m.cuts[i].frame, c.cuts[i].frame) << c.name << " cut " << i;
      EXPECT_EQ(m.cuts[i].skipped, c.cuts[i].skipped) << c.name << " cut " << i;
    }
  }
}

}  // namespace
