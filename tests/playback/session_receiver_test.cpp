#include "playback/worker/session_receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ReceiverRecord receiver(const std::string& device_id, const std::string& raop_id, const std::string& address) {
  ReceiverRecord r;
  r.device_id = device_id;
  r.raop_id = raop_id;
  if (!address.empty()) r.addrs = {address};
  return r;
}

// A rebuild's look-up ends at the first datagram after which it holds the
// lost receiver. A placeholder id (a port-scan hit, a typed address) or no id
// at all is no identity: such a session's look-up is never cut short by a
// stranger that carries the same placeholder.
TEST(SessionReceiver, OnlyAnIdentityTheReceiverGaveEndsTheLookUp) {
  struct Case {
    const char* name;
    ReceiverRecord session;
    ReceiverRecord heard;
    bool seen;
    const char* identity = "";  // the device id the receiver's GET /info gave
  };
  const Case cases[] = {
      {"same device id", receiver("AA:BB:CC:00:00:02", "", "10.77.0.3"),
       receiver("AA:BB:CC:00:00:02", "AABBCC000002", "10.77.0.4"), true},
      {"same device id, no address yet", receiver("AA:BB:CC:00:00:02", "", "10.77.0.3"),
       receiver("AA:BB:CC:00:00:02", "AABBCC000002", ""), false},
      {"another device", receiver("AA:BB:CC:00:00:02", "", "10.77.0.3"),
       receiver("AA:BB:CC:00:00:01", "AABBCC000001", "10.77.0.2"), false},
      {"scan placeholder on both", receiver("", "QOSCAN", "10.77.0.3"), receiver("", "QOSCAN", "10.77.0.2"), false},
      {"typed placeholder on both", receiver("", "MANUAL", "10.77.0.3"), receiver("", "MANUAL", "10.77.0.2"), false},
      {"no id on either", receiver("", "", "10.77.0.3"), receiver("", "", "10.77.0.3"), false},
      {"a scanned receiver's id from its answer", receiver("AA:BB:CC:00:00:02", "QOSCAN", "10.77.0.3"),
       receiver("AA:BB:CC:00:00:02", "AABBCC000002", "10.77.0.4"), true},
      {"a scan hit whose GET /info named it", receiver("", "QOSCAN", "10.77.0.3"),
       receiver("AA:BB:CC:00:00:02", "AABBCC000002", "10.77.0.4"), true, "AA:BB:CC:00:00:02"},
      {"a scan hit whose GET /info named another", receiver("", "QOSCAN", "10.77.0.3"),
       receiver("AA:BB:CC:00:00:01", "AABBCC000001", "10.77.0.2"), false, "AA:BB:CC:00:00:02"},
      {"an unnamed hit beside an identity", receiver("", "QOSCAN", "10.77.0.3"), receiver("", "QOSCAN", "10.77.0.3"),
       false, "AA:BB:CC:00:00:02"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heard_session_receiver({c.heard}, c.session, c.identity, false), c.seen) << c.name;
  }
}

// The attempts go through a typed name's addresses in turn, whatever the
// resolver gives from one attempt to the next: the next after the current one,
// the first after the last, and the first when the current one is gone. An
// attempt that reached the receiver (it paired, then SETUP failed) keeps its
// address for the next one while the name still has it.
TEST(SessionReceiver, AddressesAreTakenInTurnAsTheListChanges) {
  struct Case {
    std::vector<std::string> addresses;
    const char* current;
    bool reached;
    const char* next;
  };
  const Case cases[] = {
      {{"10.77.0.2"}, "10.77.0.2", false, "10.77.0.2"},
      {{"10.77.0.2", "10.77.0.3"}, "rcvr.test", false, "10.77.0.2"},
      {{"10.77.0.2", "10.77.0.3"}, "10.77.0.2", false, "10.77.0.3"},
      {{"10.77.0.2", "10.77.0.3"}, "10.77.0.3", false, "10.77.0.2"},
      {{"10.77.0.2", "10.77.0.3", "fd77::3"}, "10.77.0.3", false, "fd77::3"},
      {{"10.77.0.2"}, "10.77.0.3", false, "10.77.0.2"},
      {{"10.77.0.4", "10.77.0.2"}, "10.77.0.3", false, "10.77.0.4"},
      {{"10.77.0.2", "10.77.0.3"}, "10.77.0.3", true, "10.77.0.3"},
      {{"10.77.0.2", "10.77.0.3"}, "10.77.0.2", true, "10.77.0.2"},
      {{"10.77.0.2", "10.77.0.4"}, "10.77.0.3", true, "10.77.0.2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_in_turn(c.addresses, c.current, c.reached), c.next)
        << "after " << c.current << (c.reached ? " (reached)" : "");
  }
}

}  // namespace
