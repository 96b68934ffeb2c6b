/*
 * Replays scripted timelines on a health Policy and checks when it asks for a probe. Each case
 * table goes through RunCase, which makes a fresh Policy and feeds it invented times, byte
 * counters and jitter factors, so no test waits. The steps of a case build on each other: a call
 * changes the state by which the next one is judged, so an edited step can change the answers
 * after it. The last test leaves the tables and checks the default jitter.
 */
#include "selection/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qorv::health {
namespace {

using namespace std::chrono_literals;

// One call on the policy: ShouldProbe with the answer expected, or Probed
// with a result.
enum class Op { kNo, kYes, kProbedData, kProbedNothing, kProbedUnsure };

// rx and tx are running totals as of that call, not amounts since the step before: 2048 followed
// by 4096 means 2048 more bytes.
struct Step {
  std::chrono::nanoseconds at;  // since connecting
  std::uint64_t rx;
  std::uint64_t tx;
  Op op;
};

// jitter must hold exactly as many factors as the case draws: one for New and one for each probe
// that ended in data or unsure, none for a failed one.
struct Case {
  const char* name;
  std::vector<double> jitter;  // the factors drawn, in order
  std::vector<Step> steps;
};

constexpr Op No = Op::kNo, Yes = Op::kYes, Data = Op::kProbedData, Nothing = Op::kProbedNothing,
             Unsure = Op::kProbedUnsure;
// Starting high lets a later, lower total stand for a counter that was reset.
constexpr std::uint64_t kBig = 1'000'000;  // counters at connecting in some cases

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  const SteadyTime t0 = SteadyTime(1000h);
  std::size_t draws = 0;
  auto jitter = [&] {
    // Reports the surplus draw and goes on with a neutral factor, since reading past the end of
    // the vector would be undefined.
    if (draws >= c.jitter.size()) {
      ADD_FAILURE() << "jitter drawn more often than expected";
      return 1.0;
    }
    return c.jitter[draws++];
  };
  // A first step at 0 s gives the counters at connecting; they are 0 otherwise.
  const bool atConnect = !c.steps.empty() && c.steps.front().at == 0s;
  // When the first step is at 0 s, New uses it up: its op is not checked and the loop starts at
  // step 1.
  Policy p = Policy::New(t0, atConnect ? c.steps.front().rx : 0, atConnect ? c.steps.front().tx : 0, jitter);
  for (std::size_t i = atConnect ? 1 : 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    const std::string where = "step " + std::to_string(i) + " at " + std::to_string(s.at.count()) + " ns";
    switch (s.op) {
      case Op::kNo:
      case Op::kYes:
        EXPECT_EQ(p.ShouldProbe(t0 + s.at, s.rx, s.tx), s.op == Op::kYes) << where;
        break;
      // Probed gives no answer to compare, so a result shows only in the steps after it.
      case Op::kProbedData:
        p.Probed(t0 + s.at, s.rx, s.tx, true);
        break;
      case Op::kProbedNothing:
        p.Probed(t0 + s.at, s.rx, s.tx, false);
        break;
      case Op::kProbedUnsure:
        p.Probed(t0 + s.at, s.rx, s.tx, std::nullopt);
        break;
    }
  }
  EXPECT_EQ(draws, c.jitter.size()) << "jitter draws";
}

// The idle limit is 300 s times the factor, so evidence at 5 s means a probe at 305 s. In the last
// case the sent total falls from 1000000 to 10, which adds nothing; the step to 2058 then adds
// 2048 bytes after 155 s of silence, and that is enough to ask.
TEST(HealthPolicyTest, Evidence) {
  const Case cases[] = {
      {"8191 bytes are no evidence: the early check fires",
       {1.0},
       {{5s, 8191, 0, No}, {20s, 8191, 0, Yes}}},
      {"8192 bytes are evidence: no early check, silence counts from them",
       {1.0},
       {{5s, 8192, 0, No}, {20s, 8192, 0, No}, {304'999'999'999ns, 8192, 0, No}, {305s, 8192, 0, Yes}}},
      {"evidence arriving later restarts the silence",
       {1.0},
       {{5s, 8192, 0, No}, {100s, 16384, 0, No}, {399s, 16384, 0, No}, {400s, 16384, 0, Yes}}},
      {"a received count that goes down adds nothing",
       {1.0},
       {{0s, kBig, 0, No}, {10s, 50, 0, No}, {20s, 50, 0, Yes}}},
      {"after the count went down, growth from its new value counts",
       {1.0},
       {{0s, kBig, 0, No}, {10s, 50, 0, No}, {15s, 50 + 8192, 0, No}, {20s, 50 + 8192, 0, No}}},
      {"a sent count that goes down adds nothing",
       {1.0},
       {{0s, 0, kBig, No}, {5s, 8192, kBig, No}, {20s, 8192, kBig, No}, {70s, 8192, kBig, No},
        {150s, 8192, 10, No}, {160s, 8192, 10 + 2048, Yes}}},
  };
  for (const auto& c : cases) RunCase(c);
}

// With no evidence at all the silence runs from connecting, so the last case asks again at 300 s
// although its early check was used up at 20 s.
TEST(HealthPolicyTest, EarlyCheck) {
  const Case cases[] = {
      {"at 20 s exactly, once", {1.0}, {{19'999'999'999ns, 0, 0, No}, {20s, 0, 0, Yes}, {21s, 0, 0, No}, {40s, 0, 0, No}}},
      {"at the first call after 20 s", {1.0}, {{10s, 0, 0, No}, {35s, 0, 0, Yes}, {45s, 0, 0, No}}},
      {"not when evidence came first", {1.0}, {{10s, 9000, 0, No}, {20s, 9000, 0, No}, {30s, 9000, 0, No}}},
      {"whatever was sent before it", {1.0}, {{10s, 0, 3000, No}, {20s, 0, 6000, Yes}}},
      {"a probe before it takes its place", {1.0}, {{15s, 0, 0, Nothing}, {20s, 0, 0, No}, {44s, 0, 0, No}}},
      {"an unanswered probe at the check leaves the idle rule", {1.0},
       {{20s, 0, 0, Yes}, {21s, 0, 0, Nothing}, {50'999'999'999ns, 0, 0, No}, {299s, 0, 0, No}, {300s, 0, 0, Yes}}},
  };
  for (const auto& c : cases) RunCase(c);
}

// Sent bytes are the difference between neighbouring calls: 1500 and then 3000 is twice 1500,
// which misses 2048 although the sum passes it. Likewise the 120 s case needs 6144 at 185 s,
// because the call just before it used up the growth from 2048 to 4096.
TEST(HealthPolicyTest, SendRuleAndIdleRule) {
  const Case cases[] = {
      {"2048 bytes sent after 60 s of silence",
       {1.0},
       {{5s, 8192, 0, No}, {64'999'999'999ns, 8192, 2048, No}, {65s, 8192, 4096, Yes}}},
      {"2047 bytes sent are not enough", {1.0}, {{5s, 8192, 0, No}, {65s, 8192, 2047, No}, {70s, 8192, 4094, No}}},
      {"the sent bytes count between two calls only",
       {1.0},
       {{5s, 8192, 0, No}, {30s, 8192, 1500, No}, {65s, 8192, 3000, No}}},
      {"the send rule waits until the last probe is 120 s old",
       {1.0},
       {{5s, 8192, 0, No},
        {65s, 8192, 2048, Yes},
        {65s, 8192, 2048, Nothing},
        {184'999'999'999ns, 8192, 4096, No},
        {185s, 8192, 6144, Yes}}},
      {"while the send rule waits, the idle rule still applies",
       {1.0},
       {{5s, 8192, 0, No},
        {280s, 8192, 0, Nothing},
        {305s, 8192, 2048, No},   // idle limit reached, probe only 25 s old
        {310s, 8192, 4096, Yes}}}, // probe 30 s old: idle rule, though the send rule needs 120 s
  };
  for (const auto& c : cases) RunCase(c);
}

// A new limit runs from the probe that drew it: data at 305 s with factor 0.8 gives 240 s, hence
// 545 s. In the last case the probe's own totals absorb 11808 received bytes, more than the 8192
// that would be evidence, and only the 100 after it are new.
TEST(HealthPolicyTest, ProbeResults) {
  const Case cases[] = {
      {"a failed probe keeps the silence growing and asks again after 30 s",
       {1.0},
       {{5s, 8192, 0, No},
        {305s, 8192, 0, Yes},
        {305s, 8192, 0, Nothing},
        {334'999'999'999ns, 8192, 0, No},
        {335s, 8192, 0, Yes},
        {335s, 8192, 0, Nothing},
        {365s, 8192, 0, Yes}}},
      {"a probe that found data is evidence and draws a new limit",
       {1.0, 0.8},
       {{5s, 8192, 0, No},
        {305s, 8192, 0, Yes},
        {305s, 8192, 0, Data},
        {544'999'999'999ns, 8192, 0, No},
        {545s, 8192, 0, Yes}}},
      {"an inconclusive probe counts as evidence too",
       {1.0, 1.0},
       {{5s, 8192, 0, No},
        {305s, 8192, 0, Yes},
        {305s, 8192, 0, Unsure},
        {335s, 8192, 0, No},
        {604'999'999'999ns, 8192, 0, No},
        {605s, 8192, 0, Yes}}},
      {"a new draw after each probe that did not fail, none after one that did",
       {1.0, 0.8, 1.125},
       {{5s, 8192, 0, No},
        {305s, 8192, 0, Data},     // limit 240 s from here
        {545s, 8192, 0, Nothing},  // no draw: the limit stays 240 s
        {575s, 8192, 0, Yes},      // silence 270 s, probe 30 s old
        {575s, 8192, 0, Unsure},   // limit 337.5 s from here
        {912'499'999'999ns, 8192, 0, No},
        {912'500'000'000ns, 8192, 0, Yes}}},
      {"Probed takes the counters: what came before it is not counted again",
       {1.0},
       {{5s, 8192, 0, No},
        {70s, 20000, 5000, Nothing},
        {190s, 20100, 5000, No},  // nothing sent since the probe, 100 bytes received
        {305s, 20100, 5000, Yes}}},  // so the silence still runs from 5 s
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(HealthPolicyTest, DefaultJitterStaysInRange) {
  double lowest = 2, highest = 0;
  for (int i = 0; i < 10000; ++i) {
    const double j = DefaultJitter();
    ASSERT_GE(j, 0.8);
    ASSERT_LT(j, 1.2);
    lowest = std::min(lowest, j);
    highest = std::max(highest, j);
  }
  // Ten thousand uniform draws cover most of the range.
  EXPECT_LT(lowest, 0.81);
  // The strip above 1.19 is 0.01 of a range 0.4 wide, or 2.5 %, so the chance that 10000 draws all
  // miss it is too small to make the test flaky.
  EXPECT_GT(highest, 1.19);
  for (int i = 0; i < 100; ++i) {
    const Policy p = Policy::New(SteadyTime(), 0, 0);
    EXPECT_GE(p.IdleLimit(), 240s);
    EXPECT_LT(p.IdleLimit(), 360s);
  }
  // Equality, not a range: turning 300 s times 0.8 into a duration must not lose a nanosecond to
  // rounding.
  EXPECT_EQ(Policy::New(SteadyTime(), 0, 0, [] { return 0.8; }).IdleLimit(), 240s);
}

}  // namespace
}  // namespace qorv::health
