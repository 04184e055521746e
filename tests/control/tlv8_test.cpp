// TLV8 bodies of pair-setup: fragments of long values, truncated input, M1.
#include "control/tlv8.h"

#include <gtest/gtest.h>

#include "control/pair_setup.h"
#include "core/text.h"

namespace {

std::vector<uint8_t> filled(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

TEST(Tlv8, EncodesFragmentsAndEmptyValues) {
  struct Case {
    size_t length;
    std::vector<uint8_t> heads;  // (type, length) pairs in order
  };
  const Case cases[] = {{0, {3, 0}}, {1, {3, 1}}, {255, {3, 255}}, {256, {3, 255, 3, 1}}, {384, {3, 255, 3, 129}}};
  for (const auto& c : cases) {
    const auto out = encode_tlv8({{3, filled(c.length, 0xAB)}});
    std::vector<uint8_t> heads;
    for (size_t pos = 0; pos < out.size(); pos += 2 + out[pos + 1]) heads.insert(heads.end(), {out[pos], out[pos + 1]});
    EXPECT_EQ(heads, c.heads) << c.length;
    EXPECT_EQ(out.size(), c.length + c.heads.size()) << c.length;
  }
}

TEST(Tlv8, DecodeJoinsFragmentsAndDropsTruncatedTail) {
  const Tlv8Item state{6, {2}};
  const Tlv8Item key{3, filled(384, 0x11)};
  auto body = encode_tlv8({state, key});
  EXPECT_EQ(decode_tlv8(body).at(3), key.second);
  body.insert(body.end(), {4, 64, 1, 2, 3});  // claims 64 bytes, carries 3
  const Tlv8Map items = decode_tlv8(body);
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(items.count(4), 0u);
  body.resize(body.size() - 5);
  body.push_back(9);  // a single trailing byte
  EXPECT_EQ(decode_tlv8(body).size(), 2u);
}

TEST(PairSetupM1, IsTheTransientRequest) {
  EXPECT_EQ(hex_dump_text(build_pair_setup_m1()), "000100060101130410000000");
}

TEST(TransientPin, TrimmedWithTheDefaultForBlank) {
  // PINs other than the default, so that a trimmed PIN cannot pass for the fallback.
  EXPECT_EQ(transient_pin_or_default("  5170\t"), "5170");
  EXPECT_EQ(transient_pin_or_default("\r\n4821 \n"), "4821");
  EXPECT_EQ(transient_pin_or_default(" \r\n"), kDefaultTransientPin);
  EXPECT_EQ(transient_pin_or_default(""), kDefaultTransientPin);
  EXPECT_EQ(transient_pin_or_default(" 1234 "), "1234");
}

}  // namespace
