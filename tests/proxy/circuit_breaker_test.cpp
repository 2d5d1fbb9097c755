#include "proxy/routing/circuit_breaker.h"

#include <gmock/gmock.h>

#include "support/expect.h"

namespace quilvane::proxy {
namespace {

class BreakerTest : public testing::Test {
 protected:
  BreakerTest() {
    breaker_.set_clock_for_test([this] { return now_; });
  }
  CircuitBreaker::Clock::time_point now_ = CircuitBreaker::Clock::now();
  CircuitBreaker breaker_{"claude:p", CircuitBreakerConfig{}};
};

TEST_F(BreakerTest, FourFailuresInARowOpenIt) {
  for (int i = 0; i < 3; ++i) breaker_.record_failure(false);
  breaker_.record_success(false);
  EXPECT_EQ(breaker_.state(), CircuitState::Closed);
  EXPECT_EQ(breaker_.stats().consecutive_failures, 0u);
  for (int i = 0; i < 4; ++i) breaker_.record_failure(false);
  EXPECT_EQ(breaker_.state(), CircuitState::Open);
}

TEST_F(BreakerTest, TheErrorRateOpensItOnTheTenthOutcome) {
  // Six failures among ten, never four in a row.
  for (const bool failed : {true, true, true, false, true, true, false, false, false}) {
    failed ? breaker_.record_failure(false) : breaker_.record_success(false);
  }
  EXPECT_EQ(breaker_.state(), CircuitState::Closed);
  breaker_.record_failure(false);
  EXPECT_EQ(breaker_.state(), CircuitState::Open);
}

TEST_F(BreakerTest, AnOpenBreakerAdmitsOneProbeAfterItsTimeout) {
  for (int i = 0; i < 4; ++i) breaker_.record_failure(false);
  now_ += std::chrono::seconds(59);
  EXPECT_FALSE(breaker_.allow_request().allowed);
  now_ += std::chrono::seconds(1);
  const auto probe = breaker_.allow_request();
  EXPECT_TRUE(probe.allowed && probe.probe);
  EXPECT_FALSE(breaker_.allow_request().allowed) << "one probe at a time";

  breaker_.record_failure(true);
  EXPECT_EQ(breaker_.state(), CircuitState::Open);
  now_ += std::chrono::seconds(60);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(breaker_.allow_request().probe);
    breaker_.record_success(true);
  }
  EXPECT_EQ(breaker_.state(), CircuitState::Closed);
  EXPECT_EQ(breaker_.stats().total_requests, 0u);
}

TEST_F(BreakerTest, AGivenBackProbeLetsTheNextOneThrough) {
  for (int i = 0; i < 4; ++i) breaker_.record_failure(false);
  now_ += std::chrono::seconds(60);
  ASSERT_TRUE(breaker_.allow_request().probe);
  breaker_.release_half_open_permit();
  EXPECT_TRUE(breaker_.allow_request().probe);
}

TEST_F(BreakerTest, TheConfigurationReadsAllFiveKeys) {
  EXPECT_TRUE(from_json<CircuitBreakerConfig>(test::json(
      R"({"failureThreshold":1,"successThreshold":1,"timeoutSeconds":5,"errorRateThreshold":0.5,"minRequests":2,"x":1})")));
  EXPECT_FALSE(from_json<CircuitBreakerConfig>(test::json(
      R"({"failureThreshold":1,"successThreshold":1,"timeoutSeconds":5,"errorRateThreshold":0.5})")));
  EXPECT_EQ(
      write_json(to_json(breaker_.stats())),
      R"({"state":"closed","consecutiveFailures":0,"consecutiveSuccesses":0,"totalRequests":0,"failedRequests":0})");
}

}  // namespace
}  // namespace quilvane::proxy
