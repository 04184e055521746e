/*
 * Checks which RTP payload type and label a configured mode and the lab flag lead to.
 */
#include "playback/worker/payload_type_choice.h"

#include <gtest/gtest.h>

namespace {

TEST(PayloadTypeChoice, ModeAndLabFlag) {
  struct Case {
    int32_t mode;
    bool lab;
    int32_t payload_type;
    const char* label;
  };
  // The lab flag changes the result only in mode 0, from 96 to 106; an unlisted mode such as 97
  // falls back to 96.
  const Case cases[] = {{0, false, 96, "auto"},          {0, true, 106, "auto"},
                        {106, false, 106, "pt106_lab_candidate"}, {106, true, 106, "pt106_lab_candidate"},
                        {96, true, 96, "pt96_proven"},     {97, false, 96, "pt96_proven"}};
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_rtp_payload_type(c.mode, c.lab), c.payload_type) << c.mode << c.lab;
    EXPECT_STREQ(rtp_payload_mode_label(c.mode), c.label) << c.mode;
  }
}

}  // namespace
