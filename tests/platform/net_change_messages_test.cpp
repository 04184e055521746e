// Counting change notifications in routing-socket datagrams, hostile ones first.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "platform/net_change_monitor.h"

namespace {

// Appends one message with the given length field, type and payload size.
void add_message(std::vector<uint8_t>& out, uint32_t length_field, uint16_t type, size_t payload) {
  // The 16 bytes are a netlink header: length at offset 0, type at offset 4, then flags, sequence
  // and port id, which resize leaves zero. The length field is written as given, whatever was
  // really appended, so a case can claim 4096 bytes where 16 + 8 = 24 are present.
  const size_t start = out.size();
  out.resize(start + 16 + payload);
  std::memcpy(out.data() + start, &length_field, 4);
  std::memcpy(out.data() + start + 4, &type, 2);
  while (out.size() % 4 != 0) out.push_back(0);
}

struct DatagramCase {
  const char* label;
  std::vector<uint8_t> bytes;
  int changes;
};

// Lays the messages end to end in list order, each starting on a multiple of 4.
std::vector<uint8_t> build(std::initializer_list<std::tuple<uint32_t, uint16_t, size_t>> messages) {
  std::vector<uint8_t> out;
  for (const auto& [length, type, payload] : messages) add_message(out, length, type, payload);
  return out;
}

class NetChangeMessages : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(NetChangeMessages, CountsOnlyWellFormedChangeMessages) {
  EXPECT_EQ(count_net_change_messages(GetParam().bytes), GetParam().changes);
}

// In BadSecondStopsThere the first message counts before the false length of 9999 ends the walk.
// In the last case the lengths 21, 16 and 30 occupy 24, 16 and 32 bytes; stepping on by 21 would
// read the second header three bytes early.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, NetChangeMessages,
    ::testing::Values(DatagramCase{"Empty", {}, 0},
                      DatagramCase{"ShorterThanAHeader", std::vector<uint8_t>(15, 0xff), 0},
                      DatagramCase{"LengthBelowHeader", build({{8, RTM_NEWLINK, 0}}), 0},
                      DatagramCase{"LengthBeyondDatagram", build({{4096, RTM_NEWROUTE, 8}}), 0},
                      DatagramCase{"BadSecondStopsThere", build({{24, RTM_NEWLINK, 8}, {9999, RTM_NEWLINK, 0}}), 1},
                      DatagramCase{"ControlMessagesAreNotChanges",
                                   build({{16, NLMSG_NOOP, 0}, {16, NLMSG_ERROR, 0}, {16, NLMSG_DONE, 0}}), 0},
                      DatagramCase{"UnalignedLengthsAdvanceAligned",
                                   build({{21, RTM_NEWADDR, 5}, {16, RTM_DELROUTE, 0}, {30, RTM_DELLINK, 14}}), 3}),
    [](const auto& info) { return info.param.label; });

}  // namespace
