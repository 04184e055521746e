// The line that ends a rebuild which did not reach its receiver again names
// what the receiver last did: "went away" only for a receiver that refused the
// connection, did not answer or had no address; one that answered is named by
// what it answered, its error or status numbered.
#include <gtest/gtest.h>

#include "playback/worker/plain_failure_line.h"

namespace {

struct EndCase {
  const char* name;
  AttemptFailure last;
  const char* line;
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class PlainRebuildEndLine : public testing::TestWithParam<EndCase> {};

TEST_P(PlainRebuildEndLine, NamesWhatTheReceiverLastDid) {
  EXPECT_EQ(plain_rebuild_end_line(GetParam().last, "10.77.0.2:7000", 61), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PlainRebuildEndLine,
    testing::Values(
        EndCase{"Refused", {ConnectFailure::Refused, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.2:7000 went away; tried to reach it again for 61 s."},
        EndCase{"NoAnswer", {ConnectFailure::NoAnswer, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.2:7000 went away; tried to reach it again for 61 s."},
        EndCase{"NoAddress", {ConnectFailure::NoEndpoint, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.2:7000 went away; tried to reach it again for 61 s."},
        EndCase{"AnotherDeviceInItsPlace", {ConnectFailure::OtherDevice, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.2:7000 went away; tried to reach it again for 61 s."},
        EndCase{"SomethingUnconfirmedInItsPlace", {ConnectFailure::Unconfirmed, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.2:7000 went away; tried to reach it again for 61 s."},
        EndCase{"IdsThatDisagreeInItsPlace", {ConnectFailure::IdsDisagree, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.2:7000 went away; tried to reach it again for 61 s."},
        EndCase{"NotFoundAgainAfterItWasNotReady", {ConnectFailure::None, 0, "SETUP", 503, true},
                "Playback failed: the receiver at 10.77.0.2:7000 went away; tried to reach it again for 61 s."},
        EndCase{"PinRefused", {ConnectFailure::PinRefused, 2, {}, 0},
                "Playback failed: the receiver at 10.77.0.2:7000 refused the PIN."},
        EndCase{"Busy", {ConnectFailure::PairingFailed, 7, {}, 0},
                "Playback failed: the receiver at 10.77.0.2:7000 did not complete pairing (busy, pair-setup error 7)."},
        EndCase{"SetupNotReady", {ConnectFailure::None, 0, "SETUP", 503},
                "Playback failed: the receiver at 10.77.0.2:7000 answered SETUP with status 503 (Service "
                "Unavailable)."},
        EndCase{"RecordUnnamedStatus", {ConnectFailure::None, 0, "RECORD", 599},
                "Playback failed: the receiver at 10.77.0.2:7000 answered RECORD with status 599."},
        EndCase{"SetUpIncomplete", {ConnectFailure::None, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.2:7000 did not set the stream up."}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// A first Play whose receiver paired and did not set the stream up: the
// request it left unanswered, or the one it refused, or neither; a rebuild's
// receiver that left SETUP unanswered went away, as the table above says.
TEST(PlainSetUpEndLine, NamesTheRequestLeftUnansweredOrRefused) {
  EXPECT_EQ(plain_set_up_end_line({ConnectFailure::NoAnswer, 0, "SETUP", 0}, "10.77.0.2:7000"),
            "Playback failed: the receiver at 10.77.0.2:7000 did not answer SETUP.");
  EXPECT_EQ(plain_rebuild_end_line({ConnectFailure::NoAnswer, 0, "SETUP", 0}, "10.77.0.2:7000", 61),
            "Playback failed: the receiver at 10.77.0.2:7000 went away; tried to reach it again for 61 s.");
  EXPECT_EQ(plain_set_up_end_line({ConnectFailure::None, 0, "RECORD", 500}, "10.77.0.2:7000"),
            "Playback failed: the receiver at 10.77.0.2:7000 answered RECORD with status 500 (Internal Server Error).");
  EXPECT_EQ(plain_set_up_end_line({}, "10.77.0.2:7000"),
            "Playback failed: the receiver at 10.77.0.2:7000 did not set the stream up.");
}

// The end of a Play's first connect: what the receiver did at the last
// attempt that reached it, and whether the attempts after it found it at all
// (a receiver that refused and then left the scan never had "no address").
class PlainConnectEndLine : public testing::TestWithParam<EndCase> {};

TEST_P(PlainConnectEndLine, NamesWhatTheReceiverLastDidAndWhetherItWasFoundAgain) {
  EXPECT_EQ(plain_connect_end_line(GetParam().last, "10.77.0.3:7000"), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PlainConnectEndLine,
    testing::Values(
        EndCase{"Refused", {ConnectFailure::Refused, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.3:7000 refused the connection (nothing accepts connections "
                "on that port)."},
        EndCase{"RefusedThenNotFoundAgain", {ConnectFailure::Refused, 0, {}, 0, true},
                "Playback failed: the receiver at 10.77.0.3:7000 refused the connection (nothing accepts connections "
                "on that port) and was not found again."},
        EndCase{"NoAnswerThenNotFoundAgain", {ConnectFailure::NoAnswer, 0, {}, 0, true},
                "Playback failed: the receiver at 10.77.0.3:7000 did not answer and was not found again."},
        EndCase{"BusyThenNotFoundAgain", {ConnectFailure::PairingFailed, 7, {}, 0, true},
                "Playback failed: the receiver at 10.77.0.3:7000 did not complete pairing (busy, pair-setup error 7) "
                "and was not found again."},
        EndCase{"NoAddress", {ConnectFailure::NoEndpoint, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.3:7000 has no address to connect to."},
        EndCase{"AnotherDevice", {ConnectFailure::OtherDevice, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.3:7000 is gone: another device answers in its place."},
        EndCase{"Unconfirmed", {ConnectFailure::Unconfirmed, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.3:7000 is gone: what answers in its place does not say "
                "which device it is."},
        // Multicast DNS heard the chosen device there, and its GET /info names another: it is not gone.
        EndCase{"IdsDisagree", {ConnectFailure::IdsDisagree, 0, {}, 0},
                "Playback failed: the receiver at 10.77.0.3:7000 names two devices: its GET /info gives another "
                "device id than its multicast DNS records."}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
