// The retry of a cycle's connect, on a stepped clock. A first connect keeps a
// few attempts a fixed pause apart; a rebuild after a session that streamed
// keeps trying, with a pause that grows to two seconds, until an attempt
// begins after about a minute. A receiver that went away is simulated over
// the whole range of return times: it refuses at once (a failed attempt takes
// a millisecond), accepts and answers nothing (a failed attempt takes the I/O
// time-out; an attempt begun while it is away fails even if it returns
// meanwhile), is found again by a scan before every attempt after the first
// (a scan that ends when the receiver answers, or at its deadline), or is
// back but refuses SETUP for a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "playback/worker/connect_retry_policy.h"

namespace {

constexpr int64_t kMsNs = 1'000'000;
constexpr int64_t kSecondNs = 1000 * kMsNs;

struct RetryRun {
  std::vector<uint64_t> pauses_ms;
  int64_t found_at_ns = -1;  // when the attempt that reached the receiver found it; -1: given up
  int64_t ended_ns = 0;      // when it was reached or given up
  ConnectRetry retry;
};

// How the receiver's absence shows in an attempt.
struct Absence {
  int64_t failed_attempt_ns;  // from the look-up's end to the failure
  AttemptFailure failure;
  int64_t look_up_ns = 0;     // the scan setting: finding it again before every attempt after the first
};

const AttemptFailure kRefusedConnect{ConnectFailure::Refused, 0, {}, 0};

// A rebuild begun at 0 against a receiver that is back at `back_at_ns`.
RetryRun rebuild(int64_t back_at_ns, const Absence& absence) {
  RetryRun run;
  run.retry = begin_connect_retry(ColdStartSettings{}, true, 0);
  int64_t now = 0;
  for (bool first = true;; first = false) {
    begin_attempt(run.retry, now);
    // A scan hears a receiver that is back at once, and ends there.
    const int64_t look_up_end = first ? now : lookup_deadline_ns(run.retry, now, absence.look_up_ns);
    if (look_up_end >= back_at_ns) {
      run.found_at_ns = std::max(now, back_at_ns);
      run.ended_ns = run.found_at_ns;
      return run;
    }
    now = look_up_end;
    // A look-up that did not see the receiver connects nothing.
    const bool seen = first || absence.look_up_ns == 0;
    if (seen) now += absence.failed_attempt_ns;
    AttemptFailure failure = absence.failure;
    failure.not_found_again = !seen;
    const ConnectRetryStep step = after_failed_connect(run.retry, failure, now);
    if (!step.again) {
      run.ended_ns = now;
      return run;
    }
    run.pauses_ms.push_back(step.pause_ms);
    now += static_cast<int64_t>(step.pause_ms) * kMsNs;
  }
}

constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kIoTimeout = 16 * kSecondNs;
const Absence kRefusing{kMsNs, kRefusedConnect};
const Absence kSilent{kIoTimeout, {ConnectFailure::NoAnswer, 0, {}, 0}};
const Absence kScanned{kMsNs, kRefusedConnect, 3 * kSecondNs};
// The longest scan setting the window offers.
const Absence kScannedLong{kMsNs, kRefusedConnect, 120 * kSecondNs};
// Paired, then SETUP answered with 503: the pairing and the request take their time.
const Absence kNotReady{300 * kMsNs, {ConnectFailure::None, 0, "SETUP", 503}};

TEST(ConnectRetryPolicy, AFirstConnectMakesTheSetAttemptsTheSetPauseApart) {
  ColdStartSettings settings;
  ConnectRetry retry = begin_connect_retry(settings, false, 0);
  std::vector<uint64_t> pauses;
  for (int64_t now = kSecondNs;; now += kSecondNs) {
    const ConnectRetryStep step = after_failed_connect(retry, kRefusedConnect, now);
    if (!step.again) break;
    pauses.push_back(step.pause_ms);
  }
  EXPECT_EQ(pauses, (std::vector<uint64_t>{650, 650}));
  EXPECT_EQ(retry.failed_attempts, 3u);
}

// Whether a failure is tried again at all: a refused PIN never is; in a
// rebuild a receiver that answers the pairing with an error item is not
// either (busy: it serves another sender), while a first connect tries it
// again, as a receiver may be busy for a moment at Play.
struct FailureCase {
  const char* name;
  bool after_stream;
  uint32_t attempts;
  AttemptFailure failure;
  bool again;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ConnectRetryAfterAFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ConnectRetryAfterAFailure, TriesAgainOnlyWhereTheFailureAllows) {
  const FailureCase& c = GetParam();
  ColdStartSettings settings;
  settings.connect_attempts = c.attempts;
  ConnectRetry retry = begin_connect_retry(settings, c.after_stream, 0);
  EXPECT_EQ(after_failed_connect(retry, c.failure, kSecondNs).again, c.again);
}

const AttemptFailure kPinRefused{ConnectFailure::PinRefused, 2, {}, 0};
const AttemptFailure kBusy{ConnectFailure::PairingFailed, 7, {}, 0};

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRetryAfterAFailure,
    testing::Values(FailureCase{"OneAttemptSet", false, 1, kRefusedConnect, false},
                    FailureCase{"PinRefusedAtFirst", false, 3, kPinRefused, false},
                    // A refused PIN stays refused, however long the receiver is tried.
                    FailureCase{"PinRefusedInARebuild", true, 3, kPinRefused, false},
                    FailureCase{"BusyAtFirst", false, 3, kBusy, true},
                    FailureCase{"BusyInARebuild", true, 3, kBusy, false},
                    FailureCase{"BackoffInARebuild", true, 3, {ConnectFailure::PairingFailed, 3, {}, 0}, false},
                    // A pairing that broke without the receiver's word on it.
                    FailureCase{"PairingBrokeInARebuild", true, 3, {ConnectFailure::PairingFailed, 0, {}, 0}, true},
                    FailureCase{"SetUpRefusedInARebuild", true, 3, kNotReady.failure, true},
                    FailureCase{"NoAnswerInARebuild", true, 3, kSilent.failure, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// An attempt skipped because the receiver was not found again connected
// nothing, so a first connect waits nothing out before the next one.
TEST(ConnectRetryPolicy, AFirstConnectDoesNotPauseAfterAnAttemptItSkipped) {
  AttemptFailure refused_then_not_found = kRefusedConnect;
  refused_then_not_found.not_found_again = true;
  for (const AttemptFailure& skipped : {AttemptFailure{ConnectFailure::NoEndpoint, 0, {}, 0}, refused_then_not_found}) {
    ConnectRetry retry = begin_connect_retry(ColdStartSettings{}, false, 0);
    const ConnectRetryStep step = after_failed_connect(retry, skipped, kSecondNs);
    EXPECT_TRUE(step.again);
    EXPECT_EQ(step.pause_ms, 0u);
  }
}

// Only a receiver that refused the connection, did not answer, had no
// address, had another device (or one that does not say which it is) in its
// place or was not found again went away;
// one that answered said something the end names.
TEST(ConnectRetryPolicy, OnlyRefusalsSilenceNoAddressAnotherDeviceAndNotFoundSayTheReceiverWentAway) {
  for (const ConnectFailure away : {ConnectFailure::Refused, ConnectFailure::NoAnswer, ConnectFailure::NoEndpoint,
                                    ConnectFailure::OtherDevice, ConnectFailure::Unconfirmed,
                                    ConnectFailure::IdsDisagree}) {
    EXPECT_TRUE(receiver_went_away({away, 0, {}, 0})) << static_cast<int>(away);
  }
  for (const AttemptFailure& said : {kPinRefused, kBusy, kNotReady.failure}) {
    EXPECT_FALSE(receiver_went_away(said)) << static_cast<int>(said.connect);
    AttemptFailure not_found_since = said;
    not_found_since.not_found_again = true;
    EXPECT_TRUE(receiver_went_away(not_found_since)) << static_cast<int>(said.connect);
  }
}

TEST(ConnectRetryPolicy, ARebuildsPauseGrowsToTwoSeconds) {
  const RetryRun run = rebuild(kNever, kRefusing);
  ASSERT_GE(run.pauses_ms.size(), 6u);
  EXPECT_EQ(std::vector<uint64_t>(run.pauses_ms.begin(), run.pauses_ms.begin() + 6),
            (std::vector<uint64_t>{250, 500, 1000, 2000, 2000, 2000}));
  EXPECT_EQ(*std::max_element(run.pauses_ms.begin(), run.pauses_ms.end()), 2000u);
}

// A receiver that never comes back is given up on once an attempt has begun
// after the minute, whether each attempt is refused at once, waits out the I/O
// time-out or begins with a scan; the line then says how long it was tried.
struct GiveUpCase {
  const char* name;
  Absence absence;
  int64_t attempt_ns;  // the longest one attempt takes
};
void PrintTo(const GiveUpCase& c, std::ostream* out) { *out << c.name; }

class ConnectRetryGivesUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(ConnectRetryGivesUp, AfterAnAttemptThatBeganPastTheMinute) {
  const GiveUpCase& c = GetParam();
  const RetryRun run = rebuild(kNever, c.absence);
  EXPECT_EQ(run.found_at_ns, -1);
  EXPECT_GE(run.retry.attempt_began_ns, kOutageWindowMs * kMsNs);
  // The attempt before the last began within the minute.
  EXPECT_LE(run.retry.attempt_began_ns, kOutageWindowMs * kMsNs + c.attempt_ns + kOutagePauseCapMs * kMsNs);
  EXPECT_LE(run.ended_ns, run.retry.attempt_began_ns + c.attempt_ns);
  EXPECT_EQ(outage_tried_seconds(run.retry), (run.ended_ns + kSecondNs / 2) / kSecondNs);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ConnectRetryGivesUp,
                         testing::Values(GiveUpCase{"Refusing", kRefusing, kMsNs},
                                         GiveUpCase{"Silent", kSilent, kIoTimeout},
                                         GiveUpCase{"Scanned", kScanned, 3 * kSecondNs},
                                         GiveUpCase{"ScannedLong", kScannedLong, kShortestLookupMs * kMsNs},
                                         GiveUpCase{"NotReady", kNotReady, 300 * kMsNs}),
                         [](const testing::TestParamInfo<GiveUpCase>& info) { return info.param.name; });

// Every return time within the minute, in 50 ms steps: the receiver is
// reached within one attempt, the pause cap and one look-up of its return,
// even when it returns while an attempt waits out its I/O time-out at the
// minute's end.
struct ReturnCase {
  const char* name;
  Absence absence;
};
void PrintTo(const ReturnCase& c, std::ostream* out) { *out << c.name; }

class ConnectRetryFindsTheReturn : public testing::TestWithParam<ReturnCase> {};

TEST_P(ConnectRetryFindsTheReturn, AtAnyMomentOfTheMinute) {
  const Absence& absence = GetParam().absence;
  int64_t worst_ns = 0;
  for (int64_t back = 0; back <= kOutageWindowMs * kMsNs; back += 50 * kMsNs) {
    const RetryRun run = rebuild(back, absence);
    ASSERT_GE(run.found_at_ns, back) << "given up on a receiver back at " << back / kMsNs << " ms";
    worst_ns = std::max(worst_ns, run.found_at_ns - back);
  }
  EXPECT_LE(worst_ns, absence.failed_attempt_ns + kOutagePauseCapMs * kMsNs);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ConnectRetryFindsTheReturn,
                         testing::Values(ReturnCase{"Refusing", kRefusing}, ReturnCase{"Silent", kSilent},
                                         ReturnCase{"Scanned", kScanned}, ReturnCase{"ScannedLong", kScannedLong},
                                         ReturnCase{"NotReady", kNotReady}),
                         [](const testing::TestParamInfo<ReturnCase>& info) { return info.param.name; });

// The look-up before an attempt ends after the scan setting, and in a rebuild
// at the minute's end, though never sooner than a second after it began; a
// Play's first connect has no minute. Just under, at and just over the
// minute's end.
struct LookupCase {
  const char* name;
  bool after_stream;
  int64_t now_ns;     // the rebuild began at 0
  int64_t length_ns;  // the scan setting
  int64_t deadline_ns;
};
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class LookupDeadline : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupDeadline, EndsAtTheSettingTheMinuteOrASecondOn) {
  const LookupCase& c = GetParam();
  ConnectRetry retry = begin_connect_retry(ColdStartSettings{}, c.after_stream, 0);
  begin_attempt(retry, c.now_ns);
  EXPECT_EQ(lookup_deadline_ns(retry, c.now_ns, c.length_ns), c.deadline_ns);
}

constexpr int64_t kMinuteNs = kOutageWindowMs * kMsNs;
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupDeadline,
    testing::Values(LookupCase{"short_setting", true, 250 * kMsNs, 3 * kSecondNs, 3250 * kMsNs},
                    LookupCase{"long_setting_capped", true, 250 * kMsNs, 120 * kSecondNs, kMinuteNs},
                    LookupCase{"setting_ends_just_before_the_minute", true, 57 * kSecondNs - 1, 3 * kSecondNs,
                               kMinuteNs - 1},
                    LookupCase{"setting_ends_just_after_the_minute", true, 57 * kSecondNs + 1, 3 * kSecondNs,
                               kMinuteNs},
                    LookupCase{"a_second_before_the_minute", true, kMinuteNs - kSecondNs, 120 * kSecondNs, kMinuteNs},
                    LookupCase{"under_a_second_before_the_minute", true, kMinuteNs - kSecondNs + 1, 120 * kSecondNs,
                               kMinuteNs + 1},
                    LookupCase{"after_the_minute", true, kMinuteNs + 500 * kMsNs, 120 * kSecondNs,
                               kMinuteNs + 1500 * kMsNs},
                    LookupCase{"first_connect_has_no_minute", false, 70 * kSecondNs, 120 * kSecondNs,
                               190 * kSecondNs}),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// The longest scan setting no longer stretches a rebuild: a receiver that
// never comes back is given up on about a minute after the drop, and one back
// at 5 s is found when it answers, not when a whole scan has run.
TEST(ConnectRetryPolicy, ALongScanSettingKeepsTheRebuildWithinAboutAMinute) {
  const RetryRun gone = rebuild(kNever, kScannedLong);
  EXPECT_LE(gone.ended_ns, kMinuteNs + kOutagePauseCapMs * kMsNs + kShortestLookupMs * kMsNs + kMsNs);
  const RetryRun back = rebuild(5 * kSecondNs, kScannedLong);
  EXPECT_EQ(back.found_at_ns, 5 * kSecondNs);
  std::cout << "[ measured ] scan setting 120 s: given up at " << gone.ended_ns / kMsNs
            << " ms; a receiver back at 5000 ms found at " << back.found_at_ns / kMsNs << " ms" << std::endl;
}

}  // namespace
