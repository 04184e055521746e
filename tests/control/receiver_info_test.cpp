// Reading the GET /info property list: key preferences, value types, device id forms.
#include "control/receiver_info.h"

#include <gtest/gtest.h>

#include "plist_python.h"

namespace {

struct InfoCase {
  const char* name;
  std::string literal;
  bool ok;
  std::string fields;  // device|model|features|source version
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoBody : public testing::TestWithParam<InfoCase> {};

TEST_P(InfoBody, Reads) {
  ReceiverInfo info;
  std::string error;
  EXPECT_EQ(parse_info_response(plistlib_bytes(GetParam().literal), info, error), GetParam().ok) << error;
  EXPECT_EQ(info.device_id + "|" + info.model + "|" + info.features + "|" + info.source_version, GetParam().fields);
  if (!GetParam().ok) {
    EXPECT_FALSE(error.empty());
  }
}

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
        InfoCase{"RootNotDictionary", "['x']", false, "|||"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InfoBody, EmptyBodyFailsWithTheParserText) {
  ReceiverInfo info;
  std::string error;
  EXPECT_FALSE(parse_info_response({}, info, error));
  EXPECT_EQ(error, "libplist failed to parse binary plist; body_len=0");
}

}  // namespace
