// Reading the GET /info property list: key preferences, value types, device id forms.
#include "control/receiver_info.h"

#include <gtest/gtest.h>

#include "control/rtsp_connect.h"
#include "plist_python.h"
#include "support/scripted_peer.h"

namespace {

// literal is Python source that plistlib turns into a binary property list. fields is compared for
// failing cases too, so it also pins what was read before or despite the failure.
struct InfoCase {
  const char* name;
  std::string literal;
  bool ok;
  std::string fields;  // device|model|features|source version
};
// Without this overload GoogleTest would print the parameter as raw bytes.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoBody : public testing::TestWithParam<InfoCase> {};

TEST_P(InfoBody, Reads) {
  ReceiverInfo info;
  std::string error;
  EXPECT_EQ(parse_info_response(plistlib_bytes(GetParam().literal), info, error), GetParam().ok) << error;
  // An id that cannot be read does not stop the other fields: eleven digits fail the parse, yet
  // the source version "2" is still filled in.
  EXPECT_EQ(info.device_id + "|" + info.model + "|" + info.features + "|" + info.source_version, GetParam().fields);
  if (!GetParam().ok) {
    EXPECT_FALSE(error.empty());
  }
}

// 'model' wins over 'am', and a boolean 'features' is passed over for 'ft'. An integer becomes
// decimal text: 2**40 gives 1099511627776. In the last case Python turns the doubled escapes into
// real control bytes, which must come out as text such as \x0a; a backslash itself becomes \x5c,
// so received text cannot imitate an escape.
INSTANTIATE_TEST_SUITE_P(
    Bodies, InfoBody,
    testing::Values(
        InfoCase{"PreferredKeys",
                 "{'deviceID': 'aa:bb:cc:dd:ee:ff', 'model': 'M', 'am': 'A', 'features': 2**40, 'sourceVersion': '1'}",
                 true, "AA:BB:CC:DD:EE:FF|M|1099511627776|1"},
        InfoCase{"FallbackKeys", "{'deviceid': 'aabbccddeeff', 'am': 'A', 'features': True, 'ft': '0x5', 'vs': '9'}",
                 true, "AA:BB:CC:DD:EE:FF|A|0x5|9"},
        InfoCase{"ElevenDigitsGiveNoId", "{'deviceID': 'aabbccddeef', 'srcvers': '2'}", false, "|||2"},
        InfoCase{"NumericDeviceIdIsRead", "{'deviceID': 0xAABBCCDDEEFF}", false, "|||"},
        InfoCase{"RootNotDictionary", "['x']", false, "|||"},
        InfoCase{"ControlBytesAreEscaped",
                 "{'deviceID': 'aabbccddeeff', 'model': 'M\\nzeVAdez forged', 'features': '1\\x1b[2J', "
                 "'sourceVersion': 'a\\\\b'}",
                 true, "AA:BB:CC:DD:EE:FF|M\\x0azeVAdez forged|1\\x1b[2J|a\\x5cb"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestInfo, ReceiverContentTypeIsEscapedInItsLine) {
  ScriptedPeer receiver("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: text/x\x1b[31m\rzeVAdez forged\r\nContent-Length: 0\r\n\r\n",
                        "");
  HkpClient client;
  std::string transcript;
  const auto endpoint = make_endpoint("127.0.0.1", receiver.port(), "");
  ASSERT_TRUE(endpoint && connect_rtsp_socket(client, *endpoint, transcript)) << transcript;
  EXPECT_TRUE(request_info(client, transcript));
  // An answer without a body still counts as success here, whereas parse_info_response refuses an
  // empty one.
  EXPECT_NE(transcript.find("HKP 03 GET_INFO_OK: status=200 body_len=0 content_type=text/x\\x1b[31m\\x0dzeVAdez forged\n"),
            std::string::npos)
      << transcript;
  // Searches the whole transcript, so the raw bytes may not slip in through another line either.
  EXPECT_EQ(transcript.find('\x1b'), std::string::npos);
  EXPECT_EQ(transcript.find('\r'), std::string::npos);
}

TEST(InfoBody, EmptyBodyFailsWithTheParserText) {
  ReceiverInfo info;
  std::string error;
  EXPECT_FALSE(parse_info_response({}, info, error));
  EXPECT_EQ(error, "libplist failed to parse binary plist; body_len=0");
}

}  // namespace
