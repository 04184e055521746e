/*
 * Checks how DNS names and questions are written to bytes and read back, and how service names,
 * the trace switch and the escaping of control bytes behave. Most of it is tables of cases, each
 * run through a small parameterized test. The decoding tests start with the output name set to
 * "unchanged" where they need to show that a failed decode leaves its outputs alone.
 */
#include <gtest/gtest.h>

#include "net/mdns_codec.h"
#include "net/safe_text.h"
#include "support/test_support.h"

namespace {

// Takes ints so that character literals and values above 127 can stand in one list without
// narrowing errors.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// The 12 byte header is all zero except for the question count, 3. Each question is its name, then
// type 0x000c for PTR and class 0x0001. Asking for a unicast reply sets the top bit of the class,
// which gives 0x8001.
TEST(BuildMdnsQuery, ThreePtrQuestionsWithAndWithoutUnicastBit) {
  const std::vector<MdnsQuestion> questions{
      {"_airplay._tcp.local", kDnsTypePtr}, {"_raop._tcp.local", kDnsTypePtr}, {"_companion-link._tcp.local", kDnsTypePtr}};
  for (const bool unicast : {true, false}) {
    const std::vector<uint8_t> packet = build_mdns_query(questions, unicast);
    ASSERT_GE(packet.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 12), bytes({0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}));
    std::vector<uint8_t> expected(packet.begin(), packet.begin() + 12);
    for (const auto& q : questions) {
      // The expected names are built with the encoder itself; its byte form is tested on its own
      // below.
      append_dns_name(expected, q.name);
      for (int b : {0x00, 0x0c, unicast ? 0x80 : 0x00, 0x01}) expected.push_back(static_cast<uint8_t>(b));
    }
    EXPECT_EQ(packet, expected);
  }
  EXPECT_EQ(build_mdns_query({}, true), std::vector<uint8_t>(12, 0));
}

struct EncodeCase {
  const char* name;
  const char* text;
  std::vector<uint8_t> wire;
};

class AppendDnsNameTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(AppendDnsNameTest, WireForm) {
  std::vector<uint8_t> buffer;
  append_dns_name(buffer, GetParam().text);
  EXPECT_EQ(buffer, GetParam().wire);
}

// One final dot adds nothing, since the closing zero is written anyway. An empty label elsewhere
// is written as a zero byte: "a..b" becomes 1 a 0 1 b 0, which a reader takes as ending after "a".
INSTANTIATE_TEST_SUITE_P(
    Names, AppendDnsNameTest,
    testing::Values(EncodeCase{"Empty", "", bytes({0})},
                    EncodeCase{"FinalDotAddsNothing", "a.b.", bytes({1, 'a', 1, 'b', 0})},
                    EncodeCase{"NoFinalDot", "a.b", bytes({1, 'a', 1, 'b', 0})},
                    EncodeCase{"DoubleDotEndsEarly", "a..b", bytes({1, 'a', 0, 1, 'b', 0})},
                    EncodeCase{"LeadingDot", ".a", bytes({0, 1, 'a', 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// A length byte has six bits for the length, as the top two mark pointers, so 63 is the most a
// label can hold. The 70 letters shrink to 63, and the length of "local" then stands at index 64,
// after one length byte and 63 letters.
TEST(AppendDnsName, LongLabelIsCutTo63Bytes) {
  std::vector<uint8_t> buffer;
  append_dns_name(buffer, std::string(70, 'x') + ".local");
  ASSERT_EQ(buffer.size(), 1u + 63 + 1 + 5 + 1);
  EXPECT_EQ(buffer[0], 63);
  EXPECT_EQ(buffer[64], 5);
}

// Packet: "local" label at 0 (no terminator needed: runs to a zero byte), then
// a chain of pointers, each pointing at the one before it.
std::vector<uint8_t> pointer_chain(int pointers) {
  std::vector<uint8_t> packet = bytes({5, 'l', 'o', 'c', 'a', 'l', 0});
  size_t previous = 0;
  for (int i = 0; i < pointers; ++i) {
    const size_t here = packet.size();
    // A pointer is two set bits followed by a 14 bit offset, high part first. The first one points
    // to 0 and is c0 00; the second points to 7, where the first one stands, and is c0 07.
    packet.push_back(static_cast<uint8_t>(0xc0 | (previous >> 8)));
    packet.push_back(static_cast<uint8_t>(previous & 0xff));
    previous = here;
  }
  return packet;
}

// Decoding starts at the last pointer and follows the chain back to "local". Twelve jumps are
// allowed and the thirteenth fails. A success moves the position just past the starting pointer,
// while a failure changes neither name nor position.
TEST(DecodeDnsName, PointerChainsEndAtTheDepthBound) {
  for (int pointers : {1, 12, 13}) {
    const std::vector<uint8_t> packet = pointer_chain(pointers);
    size_t position = packet.size() - 2;
    std::string name = "unchanged";
    const bool ok = decode_dns_name(packet, position, name, 0);
    EXPECT_EQ(ok, pointers <= 12) << pointers;
    EXPECT_EQ(name, ok ? "local" : "unchanged");
    EXPECT_EQ(position, ok ? packet.size() : packet.size() - 2);
  }
  // A pointer at offset 2 that points to offset 2 would be followed forever without the bound.
  const std::vector<uint8_t> self = bytes({0, 0, 0xc0, 2});
  size_t position = 2;
  std::string name;
  EXPECT_FALSE(decode_dns_name(self, position, name, 0));
}

// end is the position expected afterwards; in the failing cases it equals start.
struct DecodeCase {
  const char* name;
  std::vector<uint8_t> packet;
  size_t start;
  bool ok;
  const char* text;
  size_t end;
};

class DecodeDnsNameTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeDnsNameTest, Decodes) {
  const DecodeCase& c = GetParam();
  size_t position = c.start;
  std::string text = "unchanged";
  EXPECT_EQ(decode_dns_name(c.packet, position, text, 0), c.ok);
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(position, c.end);
}

// After a pointer the position goes on behind its two bytes, not where the target ends:
// LabelThenPointer reads "y", jumps to "x" at 0 and still ends at 7. Lengths 0x40 and 0x80 have
// just one of the top bits set, so they are neither label nor pointer. Running out of packet
// between labels ends the name normally, even when a pointer leads there, but a label cut short is
// an error.
INSTANTIATE_TEST_SUITE_P(
    Names, DecodeDnsNameTest,
    testing::Values(
        DecodeCase{"RunsToEndWithoutZero", bytes({1, 'a', 1, 'b'}), 0, true, "a.b", 4},
        DecodeCase{"PointerFirst", bytes({1, 'x', 0, 0xc0, 0}), 3, true, "x", 5},
        DecodeCase{"LabelThenPointer", bytes({1, 'x', 0, 1, 'y', 0xc0, 0}), 3, true, "y.x", 7},
        DecodeCase{"PointerMissingSecondByte", bytes({1, 'x', 0xc0}), 2, false, "unchanged", 2},
        DecodeCase{"Length0x40", bytes({0x40, 'a'}), 0, false, "unchanged", 0},
        DecodeCase{"Length0x80", bytes({0x80, 'a'}), 0, false, "unchanged", 0},
        DecodeCase{"LabelPastEnd", bytes({3, 'a', 'b'}), 0, false, "unchanged", 0},
        DecodeCase{"AtEnd", bytes({1, 'a'}), 2, true, "", 2},
        DecodeCase{"PointerPastEnd", bytes({0xc0, 0x50}), 0, true, "", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The text would be 40 times 63 letters and 39 dots, 2559 characters. No pointer is involved, so
// the jump bound can't be what stops it.
TEST(DecodeDnsName, DecodedTextIsBounded) {
  // 40 labels of 63 bytes exceed the text bound even though the packet holds them.
  std::vector<uint8_t> packet;
  for (int i = 0; i < 40; ++i) {
    packet.push_back(63);
    packet.insert(packet.end(), 63, 'a');
  }
  packet.push_back(0);
  size_t position = 0;
  std::string name;
  EXPECT_FALSE(decode_dns_name(packet, position, name, 0));
}

struct ServiceNameCase {
  const char* name;
  const char* fqdn;
  const char* kind;
  const char* display;
};

class ServiceNameTest : public testing::TestWithParam<ServiceNameCase> {};

TEST_P(ServiceNameTest, TypeKindAndDisplayName) {
  EXPECT_EQ(service_type_fqdn(GetParam().name), GetParam().fqdn);
  EXPECT_EQ(service_kind(GetParam().name), GetParam().kind);
  EXPECT_EQ(service_display_name(GetParam().name), GetParam().display);
}

// The kind is matched without regard to case but the full type is not, so _AirPlay._TCP gives kind
// airplay and an empty type. A prefix up to @ is left out of the display name. A bare service type
// or an unknown one is shown whole. Where a name holds both _raop and _airplay, _raop decides type
// and kind.
INSTANTIATE_TEST_SUITE_P(
    Names, ServiceNameTest,
    testing::Values(
        ServiceNameCase{"_airplay._tcp.local", "_airplay._tcp.local.", "airplay", "_airplay._tcp.local"},
        ServiceNameCase{"A1B2C3D4E5F6@Kitchen._raop._tcp.local", "_raop._tcp.local.", "raop", "Kitchen"},
        ServiceNameCase{"Kitchen._airplay._tcp.local", "_airplay._tcp.local.", "airplay", "Kitchen"},
        ServiceNameCase{"Kitchen._airplay._tcp.local.", "_airplay._tcp.local.", "airplay", "Kitchen"},
        ServiceNameCase{"Den._companion-link._tcp.local", "_companion-link._tcp.local.", "companion", "Den"},
        ServiceNameCase{"QOSCAN@10.0.0.5._raop._tcp.local.", "_raop._tcp.local.", "raop", "10.0.0.5"},
        ServiceNameCase{"Printer._ipp._tcp.local", "", "other", "Printer._ipp._tcp.local"},
        ServiceNameCase{"_AirPlay._TCP.local.", "", "airplay", "_AirPlay._TCP.local."},
        ServiceNameCase{"x._raop._tcp._airplay._tcp", "_raop._tcp.local.", "raop", "x._raop._tcp._airplay._tcp"}));

struct TraceCase {
  const char* value;
  bool on;
};

class MdnsTraceSwitchTest : public testing::TestWithParam<TraceCase> {};

// The variable is set before the switch is read. When it is off, nothing at all may reach stderr.
TEST_P(MdnsTraceSwitchTest, WritesOnlyWhenOn) {
  duv_test::ScopedEnv env("ZEVADEZ_MDNS_TRACE", GetParam().value);
  EXPECT_EQ(is_mdns_trace_enabled(), GetParam().on);
  testing::internal::CaptureStderr();
  mdns_trace("hello");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().on ? "zeVAdez WIP00008L_MDNS_SCAN: hello\n" : "");
}

// Being set is not enough: "2" and "trace" leave the switch off, while "Debug" and "ON" show that
// case doesn't matter.
INSTANTIATE_TEST_SUITE_P(Values, MdnsTraceSwitchTest,
                         testing::Values(TraceCase{nullptr, false}, TraceCase{"", false}, TraceCase{"1", true},
                                         TraceCase{"Debug", true}, TraceCase{"ON", true}, TraceCase{"trace", false},
                                         TraceCase{"2", false}));

// The backslash is escaped too, so a received text that spells out \x0a can't be mistaken for an
// escaped newline. Bytes above 0x7f pass unchanged, which keeps UTF-8 names such as Küche
// readable.
TEST(EscapeControlBytes, NoForgedLines) {
  EXPECT_EQ(escape_control_bytes("Kitchen"), "Kitchen");
  EXPECT_EQ(escape_control_bytes("a\nzeVAdez x"), "a\\x0azeVAdez x");
  EXPECT_EQ(escape_control_bytes(std::string("\r\t\x7f\\", 4)), "\\x0d\\x09\\x7f\\x5c");
  // The explicit length keeps the zero byte in the string; without it the text would end after
  // "nul".
  EXPECT_EQ(escape_control_bytes(std::string("nul\0", 4)), "nul\\x00");
  EXPECT_EQ(escape_control_bytes("Küche"), "Küche");
}

}  // namespace
