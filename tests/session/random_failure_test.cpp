// When the system's random source fails, nothing secret is made from a weaker
// one: the stream key is refused before SETUP1 leaves, and pairing cannot
// start its exchange. The failing source replaces OpenSSL's random method for
// the scope of one test (the process's only way to make it fail).
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>

#include "session/teardown.h"
#include "support/session_emulator_support.h"

namespace {

int refuse_bytes(unsigned char*, int) { return 0; }
int no_status() { return 0; }

// OpenSSL keeps the random-method calls for this use alone and marks them
// deprecated; the warning is silenced here rather than by a define before the
// include, which a file compiled in one batch with others cannot rely on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class FailingRandomSource {
 public:
  FailingRandomSource() : previous_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }
  ~FailingRandomSource() { RAND_set_rand_method(previous_); }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  static constexpr RAND_METHOD kFailing = {nullptr, refuse_bytes, nullptr, nullptr, refuse_bytes, no_status};
  const RAND_METHOD* previous_;
};
#pragma GCC diagnostic pop

TEST(RandomSource, AFailingSourceRefusesTheStreamKeyBeforeSetup1) {
  ConnectedEmulator peer;
  ASSERT_TRUE(peer.connected) << peer.lines;
  std::string lines;
  SetupRecordResult result;
  {
    const FailingRandomSource failing;
    result = setup_record_current_session(peer.session, peer.receiver, StreamContract{}, lines);
  }
  EXPECT_EQ(result.record_status, 0);
  EXPECT_TRUE(contains(lines, "M3 RECORD_SETUP_KEY_IV_PRESENT: false system random source failed; stream key not "
                              "generated, SETUP1 refused\n"))
      << lines;
  EXPECT_TRUE(contains(lines, "WIP016H9_FSM_VERDICT: ")) << lines;
  EXPECT_FALSE(peer.session.stream_key_ready);
  EXPECT_TRUE(std::all_of(peer.session.stream_key.begin(), peer.session.stream_key.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(peer.emulator.events({"\"method\": \"SETUP\""}).empty());
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(peer.session, down));
}

TEST(RandomSource, AFailingSourceStopsPairingBeforeTheClientProof) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  ControlSession session;
  std::string lines;
  bool connected = true;
  {
    const FailingRandomSource failing;
    connected = arm_and_connect(session, emulated_receiver({"127.0.0.1"}, emulator.port()), lines);
  }
  EXPECT_FALSE(connected) << lines;
  EXPECT_TRUE(contains(lines, "HKP 05 SRP_M3_BUILD_FAIL: ")) << lines;
  EXPECT_TRUE(contains(lines, " m3_sent=false ")) << lines;
  EXPECT_TRUE(contains(lines, "client secret a could not be drawn from the random source")) << lines;
  EXPECT_FALSE(session.client);
  EXPECT_TRUE(emulator.events({"\"event\": \"pair_setup_m3\""}).empty());
}

}  // namespace
