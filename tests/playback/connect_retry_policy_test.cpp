// The retry of a cycle's connect, on a stepped clock. A first connect keeps a
// few attempts a fixed pause apart; a rebuild after a session that streamed
// keeps trying, with a pause that grows to two seconds, until about a minute
// has passed. A receiver that went away is simulated over the whole range of
// return times: it refuses at once (a failed attempt takes a millisecond) or
// accepts and answers nothing (a failed attempt takes the I/O time-out; an
// attempt begun while it is away fails even if it returns meanwhile).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "playback/worker/connect_retry_policy.h"

namespace {

constexpr int64_t kMsNs = 1'000'000;
constexpr int64_t kSecondNs = 1000 * kMsNs;

struct RetryRun {
  std::vector<uint64_t> pauses_ms;
  int64_t found_at_ns = -1;  // when the attempt that reached the receiver began; -1: given up
  int64_t ended_ns = 0;      // when it was reached or given up
  ConnectRetry retry;
};

// A rebuild begun at 0 against a receiver that is back at `back_at_ns`.
RetryRun rebuild(int64_t back_at_ns, int64_t failed_attempt_ns, ConnectFailure failure = ConnectFailure::Refused) {
  RetryRun run;
  run.retry = begin_connect_retry(ColdStartSettings{}, true, 0);
  int64_t now = 0;
  for (;;) {
    if (now >= back_at_ns) {
      run.found_at_ns = now;
      run.ended_ns = now;
      return run;
    }
    now += failed_attempt_ns;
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
constexpr int64_t kRefusal = kMsNs;
constexpr int64_t kIoTimeout = 16 * kSecondNs;

TEST(ConnectRetryPolicy, AFirstConnectMakesTheSetAttemptsTheSetPauseApart) {
  ColdStartSettings settings;
  ConnectRetry retry = begin_connect_retry(settings, false, 0);
  std::vector<uint64_t> pauses;
  for (int64_t now = kSecondNs;; now += kSecondNs) {
    const ConnectRetryStep step = after_failed_connect(retry, ConnectFailure::Refused, now);
    if (!step.again) break;
    pauses.push_back(step.pause_ms);
  }
  EXPECT_EQ(pauses, (std::vector<uint64_t>{650, 650}));
  EXPECT_EQ(retry.failed_attempts, 3u);
}

struct NoRetryCase {
  const char* name;
  bool after_stream;
  uint32_t attempts;
  ConnectFailure failure;
};
void PrintTo(const NoRetryCase& c, std::ostream* out) { *out << c.name; }

class ConnectRetryEndsAtOnce : public testing::TestWithParam<NoRetryCase> {};

TEST_P(ConnectRetryEndsAtOnce, NoSecondAttempt) {
  const NoRetryCase& c = GetParam();
  ColdStartSettings settings;
  settings.connect_attempts = c.attempts;
  ConnectRetry retry = begin_connect_retry(settings, c.after_stream, 0);
  EXPECT_FALSE(after_failed_connect(retry, c.failure, kSecondNs).again);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRetryEndsAtOnce,
    testing::Values(NoRetryCase{"OneAttemptSet", false, 1, ConnectFailure::Refused},
                    NoRetryCase{"PinRefusedAtFirst", false, 3, ConnectFailure::PinRefused},
                    // A refused PIN stays refused, however long the receiver is tried.
                    NoRetryCase{"PinRefusedInARebuild", true, 3, ConnectFailure::PinRefused}),
    [](const testing::TestParamInfo<NoRetryCase>& info) { return info.param.name; });

// An attempt skipped because the receiver was not found again connected
// nothing, so a first connect waits nothing out before the next one.
TEST(ConnectRetryPolicy, AFirstConnectDoesNotPauseAfterAnAttemptItSkipped) {
  ConnectRetry retry = begin_connect_retry(ColdStartSettings{}, false, 0);
  const ConnectRetryStep step = after_failed_connect(retry, ConnectFailure::NoEndpoint, kSecondNs);
  EXPECT_TRUE(step.again);
  EXPECT_EQ(step.pause_ms, 0u);
}

TEST(ConnectRetryPolicy, ARebuildsPauseGrowsToTwoSeconds) {
  const RetryRun run = rebuild(kNever, kRefusal);
  ASSERT_GE(run.pauses_ms.size(), 6u);
  EXPECT_EQ(std::vector<uint64_t>(run.pauses_ms.begin(), run.pauses_ms.begin() + 6),
            (std::vector<uint64_t>{250, 500, 1000, 2000, 2000, 2000}));
  EXPECT_EQ(*std::max_element(run.pauses_ms.begin(), run.pauses_ms.end()), 2000u);
}

// A receiver that never comes back is given up on about a minute after the
// rebuild's first attempt, whether each attempt is refused at once or waits
// out the I/O time-out; the line then says how long it was tried.
struct GiveUpCase {
  const char* name;
  int64_t failed_attempt_ns;
  int64_t earliest_ns, latest_ns;
};
void PrintTo(const GiveUpCase& c, std::ostream* out) { *out << c.name; }

class ConnectRetryGivesUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(ConnectRetryGivesUp, AboutAMinuteAfterTheFirstAttempt) {
  const GiveUpCase& c = GetParam();
  const RetryRun run = rebuild(kNever, c.failed_attempt_ns);
  EXPECT_EQ(run.found_at_ns, -1);
  EXPECT_GE(run.ended_ns, c.earliest_ns);
  EXPECT_LE(run.ended_ns, c.latest_ns);
  EXPECT_EQ(outage_tried_seconds(run.retry), (run.ended_ns + kSecondNs / 2) / kSecondNs);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ConnectRetryGivesUp,
                         testing::Values(GiveUpCase{"Refusing", kRefusal, 58 * kSecondNs, 60 * kSecondNs},
                                         // The last attempt begins within the minute and waits its time-out.
                                         GiveUpCase{"Silent", kIoTimeout, 60 * kSecondNs, 60 * kSecondNs + kIoTimeout}),
                         [](const testing::TestParamInfo<GiveUpCase>& info) { return info.param.name; });

// Every return time, in 50 ms steps, up to the latest the minute covers: a
// refusing receiver is reached within the pause cap of its return; a silent
// one within one I/O time-out and the pause cap (its attempts are spaced by
// the time-out, so the last one that begins within the minute begins at
// about 50 s, and a receiver back by then is reached).
struct ReturnCase {
  const char* name;
  int64_t failed_attempt_ns;
  int64_t latest_return_ns;
};
void PrintTo(const ReturnCase& c, std::ostream* out) { *out << c.name; }

class ConnectRetryFindsTheReturn : public testing::TestWithParam<ReturnCase> {};

TEST_P(ConnectRetryFindsTheReturn, SoonAfterTheReceiverIsBack) {
  const ReturnCase& c = GetParam();
  int64_t worst_ns = 0;
  for (int64_t back = 0; back <= c.latest_return_ns; back += 50 * kMsNs) {
    const RetryRun run = rebuild(back, c.failed_attempt_ns);
    ASSERT_GE(run.found_at_ns, back) << "given up on a receiver back at " << back / kMsNs << " ms";
    worst_ns = std::max(worst_ns, run.found_at_ns - back);
  }
  EXPECT_LE(worst_ns, c.failed_attempt_ns + kOutagePauseCapMs * kMsNs);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ConnectRetryFindsTheReturn,
                         testing::Values(ReturnCase{"Refusing", kRefusal, 58 * kSecondNs},
                                         ReturnCase{"Silent", kIoTimeout, 49 * kSecondNs}),
                         [](const testing::TestParamInfo<ReturnCase>& info) { return info.param.name; });

}  // namespace
