// SETUP bodies: SETUP1 byte for byte and as plistlib reads it, SETUP2 keys and
// types as plistlib reads them, and the readers of both replies.
#include "control/setup_plist.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "plist_python.h"
#include "support/test_support.h"

namespace {

// Spelled as 36 characters, past the 14 that a one-byte string marker can count, so its object
// starts with 5f 10 24 (0x24 = 36).
const std::string kUuid = "01234567-89AB-CDEF-0123-456789ABCDEF";

std::string ascii_hex(const std::string& text) {
  return hex_dump_text(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The offset bytes follow from the object sizes. The header takes 8 bytes and the dictionary 9
// (d4, four key references, four value references), so "deviceID" starts at 17 = 0x11. The last
// object starts at 0x7e and takes 4 bytes, which puts the offset table at 0x82 = 130. Nine offsets
// and a 32-byte trailer bring the total to 171.
TEST(Setup1Body, GoldenBytes) {
  const std::string expected =
      "62706c6973743030"  // bplist00
      "d4010203040506070858" +
      ascii_hex("deviceID") +  // dict, "deviceID"
      "5b" + ascii_hex("sessionUUID") + "5a" + ascii_hex("timingPort") + "5e" + ascii_hex("timingProtocol") + "5f1011" +
      ascii_hex("AA:BB:CC:DD:EE:FF") + "5f1024" + ascii_hex(kUuid) +
      "11c350"
      "534e5450"                // 50000, "NTP"
      "0811 1a26 3140 547b 7e"  // offsets
      "000000000000 0101 0000000000000009 0000000000000000 0000000000000082";
  // The blanks in the expected text only group the bytes for reading. They go before the
  // comparison because the dump of the body has none.
  std::string compact;
  for (char c : expected)
    if (c != ' ') compact.push_back(c);
  const auto body = write_setup1_bplist("AA:BB:CC:DD:EE:FF", kUuid, 50000, "NTP");
  EXPECT_EQ(body.size(), 171u);
  EXPECT_EQ(hex_dump_text(body), compact);
}

// The empty protocol argument must come back as "NTP". The port keeps only its low 16 bits, so
// 0x10000 + 256 reads as 256, and 255 and 256 sit on either side of the one-byte integer limit.
// IDs of 14 and 15 characters sit on either side of the short string marker.
TEST(Setup1Body, PlistlibReadsEveryVariant) {
  struct Case {
    std::string device_id;
    uint32_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"AA:BB:CC:DD:EE:FF", 50000, "AA:BB:CC:DD:EE:FF|" + kUuid + "|50000|NTP"},
      {"", 255, "|" + kUuid + "|255|NTP"},
      {"", 0x10000 + 256, "|" + kUuid + "|256|NTP"},
      {"ABCDEFGHIJKLMN", 0, "ABCDEFGHIJKLMN|" + kUuid + "|0|NTP"},
      {"ABCDEFGHIJKLMNO", 7, "ABCDEFGHIJKLMNO|" + kUuid + "|7|NTP"},
  };
  for (const auto& c : cases) {
    const auto body = write_setup1_bplist(c.device_id, kUuid, c.port, "");
    EXPECT_EQ(plistlib_view(body,
                            "print('%s|%s|%d|%s' % (v['deviceID'], v['sessionUUID'], v['timingPort'], "
                            "v['timingProtocol']), end='')"),
              c.expected);
  }
}

// An empty ID is a single marker byte in place of 3 + 17 = 20, hence 19 bytes fewer; port 300
// still needs two value bytes like 50000. With 200 characters the ID object alone takes 203 bytes
// from offset 64, so the next object would start at 267. That does not fit a one-byte offset, and
// the writer returns an empty body.
TEST(Setup1Body, SmallObjectsAndRefusalPastSingleByteOffsets) {
  EXPECT_EQ(hex_dump_text(write_bplist_ascii_string("ABCDEFGHIJKLMN")).substr(0, 2), "5e");
  EXPECT_EQ(hex_dump_text(write_bplist_ascii_string("ABCDEFGHIJKLMNO")).substr(0, 6), "5f100f");
  std::vector<uint8_t> out;
  append_be_uint(out, 0x0102, 3);
  EXPECT_EQ(hex_dump_text(out), "000102");
  const auto empty_id = write_setup1_bplist("", kUuid, 300, "NTP");
  EXPECT_EQ(empty_id.size(), 171u - 19);
  EXPECT_TRUE(write_setup1_bplist(std::string(200, 'x'), kUuid, 1, "NTP").empty());
}

// Prints key=type:value in sorted key order, so the order in the body does not matter. Byte
// strings show only their length. The type name matters because Python would otherwise let True
// pass for 1.
const char* kTypesScript =
    "s = v['streams']\nassert len(s) == 1\n"
    "print(' '.join('%s=%s:%s' % (k, type(x).__name__, len(x) if isinstance(x, bytes) else x) "
    "for k, x in sorted(s[0].items())), end='')";

// The control port is cut to 16 bits here too: 0x10000 + 6001 becomes 6001. In the second contract
// the zero latencies are replaced by 22050 and 132300 frames, half a second and three seconds at
// 44100 Hz. Switched-off flags and an unset cookie leave their keys out entirely instead of
// writing false or empty values, and audioType is absent as well.
TEST(Setup2Body, KeysAndTypesAsPlistlibReadsThem) {
  const std::vector<uint8_t> key(32, 0x5A);
  StreamContract normal;
  normal.magic_cookie = std::vector<uint8_t>(24, 1);
  EXPECT_EQ(plistlib_view(build_setup2_body(normal, 0x10000 + 6001, 77, key), kTypesScript),
            "asc=bytes:24 audioFormat=int:262144 audioMode=str:default audioType=int:96 ch=int:2 "
            "controlPort=int:6001 ct=int:2 isMedia=bool:True latencyMax=int:44100 latencyMin=int:1323 shk=bytes:32 "
            "spf=int:352 sr=int:44100 streamConnectionID=int:77 supportsDynamicStreamID=bool:True type=int:96");
  StreamContract buffered;
  buffered.setup_stream_type = 103;
  buffered.emit_isMedia = false;
  buffered.emit_supportsDynamicStreamID = false;
  buffered.latency_min_frames = 0;
  buffered.latency_max_frames = 0;
  EXPECT_EQ(plistlib_view(build_setup2_body(buffered, 6001, 1, key), kTypesScript),
            "audioFormat=int:262144 audioMode=str:default ch=int:2 controlPort=int:6001 ct=int:2 "
            "latencyMax=int:132300 latencyMin=int:22050 shk=bytes:32 spf=int:352 sr=int:44100 "
            "streamConnectionID=int:1 type=int:103");
}

TEST(Setup2Body, CarriesTheKeyBytesExactly) {
  // Keys of every length the body may carry, including ones that repeat a
  // byte the list itself is full of (0x00, 0x10).
  for (const std::vector<uint8_t>& key :
       {std::vector<uint8_t>(32, 0x00), std::vector<uint8_t>(32, 0x10), std::vector<uint8_t>(16, 0xA7),
        std::vector<uint8_t>{0x01, 0xFE, 0x55, 0x00, 0x10, 0x42, 0x99, 0x07, 0x01, 0xFE, 0x55, 0x00, 0x10, 0x42, 0x99,
                             0x07, 0x33, 0x21, 0x64, 0x8C, 0xEE, 0x00, 0x00, 0x01, 0x80, 0x7F, 0x10, 0x20, 0x30,
                             0x40, 0x50, 0x60}}) {
    StreamContract contract;
    contract.magic_cookie = std::vector<uint8_t>(24, 0x10);
    EXPECT_EQ(plistlib_view(build_setup2_body(contract, 6001, 9, key), "print(v['streams'][0]['shk'].hex(), end='')"),
              hex_dump_text(key));
  }
}

// The steps share one contract, so latency_min_frames stays 0 throughout. That zero first gives
// 22050, then yields to the override 7, and is sent as 0 only once the environment variable is
// set; setting it earlier would change the first result. Policy 3 gives 'media', 2 gives 'default'
// and 0 omits the key. The three-byte cookie passed to write_setup2_plist shows up as asc.
TEST(Setup2Body, AudioTypePolicyLatencyRulesAndCookieOverride) {
  const std::vector<uint8_t> key(32, 1);
  const char* script =
      "s = v['streams'][0]\nprint(repr(s.get('audioType')), s['latencyMin'], len(s.get('asc', b'')), end='')";
  StreamContract c;
  c.audioType_policy = 3;
  c.latency_min_frames = 0;
  EXPECT_EQ(plistlib_view(build_setup2_body(c, 1, 1, key), script), "'media' 22050 0");
  c.audioType_policy = 2;
  c.latency_min_override_set = true;
  c.latency_min_override = 7;
  EXPECT_EQ(plistlib_view(write_setup2_plist(c, 1, 1, key, std::vector<uint8_t>(3, 9)), script), "'default' 7 3");
  c.audioType_policy = 0;
  c.latency_min_override_set = false;
  duv_test::ScopedEnv zero("DUVURAV_ALLOW_EXPERIMENTAL_LATENCY0", "YES");
  EXPECT_EQ(plistlib_view(build_setup2_body(c, 1, 1, key), script), "None 0 0");
}

struct ReplyCase {
  const char* name;
  std::string literal;  // Python value written by plistlib
  bool ok;
  std::string outcome;  // ports or error text
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Setup2Reply_ : public testing::TestWithParam<ReplyCase> {};

TEST_P(Setup2Reply_, ReadsPortsOrRefuses) {
  Setup2Reply reply;
  // Preset values reveal what the parser writes. The 9 must survive a missing or out-of-range
  // timing port, and the 1 must survive every refusal, even when dataPort itself was valid and
  // only controlPort was missing.
  reply.timing_port = 9;
  reply.data_port = 1;
  std::string error;
  const bool ok = parse_setup2_response(plistlib_bytes(GetParam().literal), reply, error);
  ASSERT_EQ(ok, GetParam().ok) << error;
  const std::string got = ok ? std::to_string(reply.data_port) + "/" + std::to_string(reply.control_port) + "/" +
                                   std::to_string(reply.timing_port) + "/" + std::to_string(reply.stream_id) + "/" +
                                   std::to_string(reply.stream_connection_id)
                             : error + " data_port=" + std::to_string(reply.data_port);
  EXPECT_EQ(got, GetParam().outcome);
}

// In FirstStreamOnly the stream's ports win over the root's 1 and 2, a port may be text, and a
// timing port of 0 counts as valid and replaces the preset 9. The stream ID keeps all of 2**40,
// while the connection ID keeps its low 32 bits, so 2**32 + 5 becomes 5.
INSTANTIATE_TEST_SUITE_P(
    Replies, Setup2Reply_,
    testing::Values(ReplyCase{"RootDictionary", "{'dataPort': 6000, 'controlPort': 6001}", true, "6000/6001/9/0/0"},
                    ReplyCase{"FirstStreamOnly",
                              "{'dataPort': 1, 'controlPort': 2, 'streams': [{'dataPort': 6000, 'controlPort': '6001', "
                              "'timingPort': 0, 'streamID': 2**40, 'streamConnectionID': 2**32 + 5}]}",
                              true, "6000/6001/0/1099511627776/5"},
                    ReplyCase{"TimingPortOutOfRangeIgnored",
                              "{'dataPort': 6000, 'controlPort': 6001, 'timingPort': 70000}", true, "6000/6001/9/0/0"},
                    ReplyCase{"MissingControlPort", "{'dataPort': 6000}", false,
                              "SETUP2 response missing valid controlPort data_port=1"},
                    ReplyCase{"DataPortZero", "{'dataPort': 0, 'controlPort': 6001}", false,
                              "SETUP2 response missing valid dataPort data_port=1"},
                    ReplyCase{"DataPortNotNumber", "{'dataPort': 'x', 'controlPort': 6001}", false,
                              "SETUP2 response missing valid dataPort data_port=1"},
                    ReplyCase{"RootArray", "[1, 2]", false, "SETUP2 response root is not a dictionary data_port=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text is read leniently, with leading blanks, a plus sign and trailing characters allowed, but a
// boolean is not a number. 70000 must be refused and not cut to 16 bits, which would give 4464.
TEST(Setup1Reply, EventPortFromNumberOrText) {
  const struct {
    std::string literal;
    bool ok;
    uint16_t port;
  } cases[] = {{"{'eventPort': 7001}", true, 7001},
               {"{'eventPort': '7001'}", true, 7001},
               {"{'eventPort': ' +7001x'}", true, 7001},
               {"{'eventPort': 0}", false, 0},
               {"{'eventPort': 70000}", false, 0},
               {"{'eventPort': True}", false, 0},
               {"{'eventPort': '99999999999999999999999'}", false, 0},
               {"{}", false, 0}};
  for (const auto& c : cases) {
    uint16_t port = 0;
    std::string error;
    EXPECT_EQ(parse_setup1_response(plistlib_bytes(c.literal), port, error), c.ok) << c.literal;
    EXPECT_EQ(port, c.port) << c.literal;
    if (!c.ok) {
      EXPECT_EQ(error, "SETUP1 response missing valid eventPort") << c.literal;
    }
  }
  // Bytes that are no plist at all fail earlier, with a message that carries the body length.
  uint16_t port = 0;
  std::string error;
  EXPECT_FALSE(parse_setup1_response(std::vector<uint8_t>{'x', 'y'}, port, error));
  EXPECT_EQ(error, "libplist failed to parse binary plist; body_len=2");
}

}  // namespace
