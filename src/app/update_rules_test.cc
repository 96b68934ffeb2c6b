/*
 * Checks the update, expiry and report rules against fixed moments and tables of inputs, without a
 * Service or a real clock. Most tests loop over named or labelled cases, so a failure message
 * tells which row broke. Rows sit on both sides of each limit, such as the last second of the
 * deferral week and its end. The report test is different: its calls share one map, so their order
 * matters.
 */
#include "app/update_rules.h"

#include <gtest/gtest.h>

#include "base/time_text.h"

namespace qorv::app {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(UpdateRulesTest, VersionReading) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  const Case cases[] = {
      {"1.1.0", Version{1, 1, 0}},
      {" 1.2 ", Version{1, 2, 0}},
      {"7", Version{7, 0, 0}},
      {"1.1.0-beta.2", Version{1, 1, 0}},
      {"2.0.1+build.77", Version{2, 0, 1}},
      {"9999.9999.9999", Version{9999, 9999, 9999}},
      {"1.10000.0", std::nullopt},  // five digits in a part
      {"1.2.3.4", std::nullopt},
      {"1.2.", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"", std::nullopt},
      {"-1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1.x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersion(c.text), c.want) << c.text;
  EXPECT_EQ(Version({1, 2, 0}).String(), "1.2.0");
  // Compared part by part as numbers, not as text.
  EXPECT_LT(*ParseVersion("1.9.9"), *ParseVersion("1.10"));
  EXPECT_LT(*ParseVersion("1.1.0"), *ParseVersion("1.1.1"));
  // A pre-release counts as equal to its release, because the suffix is cut before the comparison.
  EXPECT_EQ(*ParseVersion("1.1"), *ParseVersion("1.1.0-rc1"));
}

TEST(UpdateRulesTest, AdviceFromThePolicy) {
  struct Case {
    const char *own, *minimum, *recommended;
    const char* kind;  // "" for none
    const char* version;
  };
  // In the first row the empty recommendation falls back to the minimum, and "1.2" comes back as
  // "1.2.0". An unreadable minimum does not block a good recommendation, as the "junk" row shows.
  // "own-build" is cut to "own", which is no version, so even 9.9 gives nothing.
  const Case cases[] = {
      {"1.1.0", "1.2", "", "required", "1.2.0"},
      {"1.1.0", "1.0.0", "1.3.0", "recommended", "1.3.0"},
      {"1.1.0", "1.2.0", "1.3.0", "required", "1.3.0"},
      {"1.1.0", "1.2.0", "1.1.5", "required", "1.2.0"},  // the higher of the two
      {"1.1.0-beta", "1.1.0", "", "", ""},
      {"1.1.0", "", "1.1.0", "", ""},
      {"1.1.0", "", "", "", ""},
      {"1.1.0", "junk", "1.2", "recommended", "1.2.0"},
      {"1.1.0", "1.10000", "", "", ""},  // no version: no advice
      {"own-build", "9.9", "9.9", "", ""},
      {"2.0.0", "1.0", "1.5", "", ""},
  };
  for (const Case& c : cases) {
    auto got = AdviseUpdate(c.own, c.minimum, c.recommended);
    const std::string label = std::string(c.own) + " / " + c.minimum + " / " + c.recommended;
    if (*c.kind == '\0') {
      EXPECT_FALSE(got) << label;
      continue;
    }
    // ASSERT leaves the test here, since the next lines dereference got.
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(got->kind, c.kind) << label;
    EXPECT_EQ(got->version, c.version) << label;
  }
}

TEST(UpdateRulesTest, ADismissalHidesThatRecommendationForAWeek) {
  const WallTime at = *ParseRfc3339("2027-03-01T10:00:00Z");
  const UpdateAdvice rec13{"recommended", "1.3.0"};
  struct Case {
    const char* name;
    UpdateAdvice advice;
    WallTime now;
    bool shown;
  };
  // The two rows around the end of the week fix the comparison as strict: one second before it the
  // advice is hidden, exactly at it the advice shows.
  const Case cases[] = {
      {"just dismissed", rec13, at, false},
      {"a second before the week ends", rec13, at + kUpdateDeferral - seconds(1), false},
      {"the week is over", rec13, at + kUpdateDeferral, true},
      {"another version is recommended", UpdateAdvice{"recommended", "1.4.0"}, at + hours(1), true},
      {"required always shows", UpdateAdvice{"required", "1.3.0"}, at + hours(1), true},
      {"clock set back", rec13, at - hours(5), false},
  };
  for (const Case& c : cases) {
    auto got = ShownUpdate(c.advice, "1.3.0", at, c.now);
    EXPECT_EQ(got.has_value(), c.shown) << c.name;
  }
  EXPECT_FALSE(ShownUpdate(std::nullopt, "", WallTime{}, at));
}

TEST(UpdateRulesTest, ExpiryWarningsAtThreeOneAndZeroDays) {
  const WallTime now = *ParseRfc3339("2027-03-10T12:00:00Z");
  api::Subscription sub;
  sub.id = "s1";
  // The expiry is passed as text, so each row also goes through the date parsing in the rule.
  auto at = [&](std::chrono::nanoseconds left) { return FormatUtc(now + left); };
  struct Case {
    const char* name;
    std::chrono::nanoseconds left;
    std::map<std::string, std::int64_t> notified;  // keyed by the expiry under test
    int threshold;                                 // -1: none due
    std::int64_t days;
  };
  // The times left are reduced to whole days: 77 hours give 3, 49 give 2 and 30 give 1. A day
  // count of 2 still reports threshold 3, so the threshold and the days differ in that row.
  const Case cases[] = {
      {"5 days", hours(24 * 5), {}, -1, 0},
      {"just over 4 days", hours(24 * 4) + minutes(1), {}, -1, 0},
      {"3 days", hours(24 * 3) + hours(5), {}, 3, 3},
      {"2 days", hours(24 * 2) + hours(1), {}, 3, 2},
      {"2 days, already warned at 3", hours(24 * 2) + hours(1), {{"", 3}}, -1, 0},
      {"1 day, warned at 3", hours(30), {{"", 3}}, 1, 1},
      {"1 day, warned at 1", hours(30), {{"", 1}}, -1, 0},
      {"under a day, warned at 1", hours(5), {{"", 1}}, 0, 0},
      {"under a day, warned today", hours(5), {{"", 0}}, -1, 0},
      {"past", -hours(1), {}, -1, 0},
  };
  for (const Case& c : cases) {
    sub.expiresAt = at(c.left);
    std::map<std::string, std::int64_t> notified;
    // The table's empty key is a placeholder; the real one needs the expiry text, which is known
    // only inside the loop.
    for (const auto& [k, v] : c.notified) notified[sub.id + "|" + sub.expiresAt] = v;
    auto due = DueExpiryWarning(sub, notified, now);
    if (c.threshold < 0) {
      EXPECT_FALSE(due) << c.name;
      continue;
    }
    ASSERT_TRUE(due) << c.name;
    EXPECT_EQ(due->threshold, c.threshold) << c.name;
    EXPECT_EQ(due->daysLeft, c.days) << c.name;
    EXPECT_EQ(due->key, "s1|" + sub.expiresAt) << c.name;
  }
  // A renewal that moves the date starts over: the old key does not count.
  sub.expiresAt = at(hours(30));
  EXPECT_TRUE(DueExpiryWarning(sub, {{"s1|2027-01-01T00:00:00Z", 0}}, now));
  // One that will renew by itself is not warned; one short of money is.
  sub.renewal = api::Renewal{.enabled = true};
  // This holds because shortfallMinor starts at 0 when only enabled is set.
  EXPECT_FALSE(DueExpiryWarning(sub, {}, now));
  sub.renewal->shortfallMinor = 100;
  EXPECT_TRUE(DueExpiryWarning(sub, {}, now));
  // The shortfall from the step above stays, so the renewal check lets this pass and the
  // unreadable date alone gives no warning.
  sub.expiresAt = "soon";
  EXPECT_FALSE(DueExpiryWarning(sub, {}, now));
}

TEST(UpdateRulesTest, OneReportPerCodeInTenMinutes) {
  std::map<std::string, WallTime> sent;
  const WallTime t0 = *ParseRfc3339("2027-03-10T12:00:00Z");
  EXPECT_TRUE(AdmitErrorReport(sent, "core_stopped", t0));
  // The refused call must not move the stored moment; otherwise the call at ten minutes would come
  // just one minute later and fail too.
  EXPECT_FALSE(AdmitErrorReport(sent, "core_stopped", t0 + minutes(9)));
  EXPECT_TRUE(AdmitErrorReport(sent, "node_unreachable", t0 + minutes(9)));
  // Exactly ten minutes is enough. This call stores a new moment, so the next one, a minute later,
  // is refused.
  EXPECT_TRUE(AdmitErrorReport(sent, "core_stopped", t0 + minutes(10)));
  EXPECT_FALSE(AdmitErrorReport(sent, "core_stopped", t0 + minutes(11)));
}

TEST(UpdateRulesTest, DiagnosticVersions) {
  // "12345.1" stops after four digits, and the next character is "5", not a dot, so the rest is
  // dropped. "1.2.3.4.5" loses its fifth part because at most three parts may follow the first.
  const std::pair<const char*, const char*> cases[] = {
      {"1.1.0", "1.1.0"}, {"v2.3", "2.3"}, {"1.2.3.4.5", "1.2.3.4"}, {"1.1.0-beta", "1.1.0"},
      {"12345.1", "1234"}, {"dev", "0"},  {"", "0"},          {"1.", "1"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(DiagnosticVersion(in), want) << in;
}

}  // namespace
}  // namespace qorv::app
