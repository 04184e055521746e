#pragma once
// What the receiver emulator recorded of a session's audio, judged: every
// datagram opened with the SETUP2 key, numbered from RECORD's RTP-Info with
// the marker on the first only, after the first time-sync packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/receiver_emulator_process.h"
#include "support/udp_peer_fixture.h"
#include "session/setup_record_result.h"

inline int64_t json_field(const std::string& line, const std::string& key) { return rtp_test::json_int(line, key); }

inline void expect_numbered_from_record(const std::vector<std::string>& rtp, const SetupRecordResult& result) {
  ASSERT_FALSE(rtp.empty());
  for (size_t i = 0; i < rtp.size(); ++i) {
    EXPECT_NE(rtp[i].find("\"decrypted\": true"), std::string::npos) << rtp[i].substr(0, 300);
    EXPECT_EQ(json_field(rtp[i], "seq"), static_cast<uint16_t>(result.first_rtp_seq + i)) << i;
    EXPECT_EQ(json_field(rtp[i], "rtp_ts"), static_cast<uint32_t>(result.first_rtp_timestamp + 352 * i)) << i;
    EXPECT_EQ(rtp[i].find("\"marker\": true") != std::string::npos, i == 0) << i;
  }
}

// The first time-sync packet carries RECORD's timestamp and reached the
// receiver before the first audio datagram. The emulator stamps each datagram
// when its reading thread takes it, so the two arrivals are compared only
// where the stream leaves a margin of tens of milliseconds between them.
inline void expect_first_sync_before_audio(const ReceiverEmulator& emulator, const std::vector<std::string>& rtp,
                                           const SetupRecordResult& result) {
  const auto first_sync = emulator.wait_events({"\"event\": \"control_datagram\"", "\"pt\": 84"});
  ASSERT_FALSE(first_sync.empty());
  ASSERT_FALSE(rtp.empty());
  EXPECT_EQ(json_field(first_sync[0], "rtp_ts"), result.first_rtp_timestamp);
  EXPECT_LT(json_field(first_sync[0], "arrival_ns"), json_field(rtp[0], "arrival_ns"));
}
