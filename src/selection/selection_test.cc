/*
 * Checks how a service answer becomes a plan, which candidates and probe addresses survive, and
 * how plans are stored and results classified. Most tests start from one valid answer, change a
 * field or a list, and pass it through the same conversion with a fixed time and host set. A
 * refusal therefore points to the edit just made. The stored form is tested by writing a plan to
 * text and reading it back, and the result predicates run over a table of codes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/json_record.h"
#include "base/time_text.h"
#include "selection/selection.h"

namespace qorv::selection {
namespace {

using json::Value;

// Passed explicitly because the default set refuses these names, as the address table test
// confirms at its end.
const ProbeHosts kHosts{{"example.net", "app.example.net", "p1.example.net", "p2.example.net"}};

// Dereferences the parsed time unchecked, so the text must be valid RFC 3339.
WallTime At(const char* text) { return *ParseRfc3339(text); }
const WallTime kNow = At("2030-01-01T00:00:00Z");

// A parse failure marks the test failed but returns an empty value, so the caller still runs on.
Value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Leaves out supported, code and flag. Candidates built this way are still accepted, which shows
// that those three fields are optional.
Value CandidateJson(std::string id, double score = 50) {
  Value c = Value::MakeObject();
  c.Append("id", id);
  c.Append("name", "Name " + id);
  c.Append("core_config", "{\"outbounds\":[]}");
  c.Append("score", score);
  return c;
}

// The validity ends one hour and half a second after kNow. The fraction shows that parts of a
// second are kept, and the null expires_at sets no earlier end.
Value Answer() {
  return Parse(R"({"schema_version":1,"enabled":true,"revision":"r7","valid_until":"2030-01-01T01:00:00.5Z",
    "subscription":{"id":"sub-1","expires_at":null},"routing_profile":"ignored",
    "probe_urls":["https://p1.example.net/probe"],
    "candidates":[{"id":"L1","name":"One","code":"DE","flag":"x","supported":true,"core_config":"{}","score":10}]})");
}

std::optional<Plan> From(const Value& answer) { return PlanFrom(&answer, "sub-1", kNow, kHosts); }

TEST(PlanFrom, AcceptsAValidAnswer) {
  auto plan = From(Answer());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->subscriptionId, "sub-1");
  EXPECT_EQ(plan->revision, "r7");
  EXPECT_TRUE(plan->enabled);
  EXPECT_EQ(plan->validUntil, At("2030-01-01T01:00:00.5Z"));
  EXPECT_EQ(plan->fetchedAt, kNow);
  EXPECT_EQ(plan->probeUrls, std::vector<std::string>{"https://p1.example.net/probe"});
  ASSERT_EQ(plan->candidates.size(), 1u);
  // The initialiser follows the struct's member order, with the config and score before code and
  // flag, not the order in the JSON.
  EXPECT_EQ(plan->candidates[0], (Candidate{"L1", "One", "{}", 10, "DE", "x"}));
  // The conversion leaves etag and verified empty, since neither comes from the answer body.
  EXPECT_TRUE(plan->etag.empty());
  EXPECT_TRUE(plan->verified.empty());
}

// Each edit breaks one rule. "ends now" is refused because the end is exclusive, and the last case
// has a non-empty address list that becomes empty once the http address is filtered out.
TEST(PlanFrom, RefusesUnusableAnswers) {
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
  } cases[] = {
      {"schema 2", [](Value& a) { a.Set("schema_version", 2); }},
      {"schema text", [](Value& a) { a.Set("schema_version", "1"); }},
      {"other subscription", [](Value& a) { a.Find("subscription")->Set("id", "sub-2"); }},
      {"no valid_until", [](Value& a) { a.Erase("valid_until"); }},
      {"unparsable valid_until", [](Value& a) { a.Set("valid_until", "tomorrow"); }},
      {"expired a second ago", [](Value& a) { a.Set("valid_until", "2029-12-31T23:59:59Z"); }},
      {"ends now", [](Value& a) { a.Set("valid_until", "2030-01-01T00:00:00Z"); }},
      {"subscription expired", [](Value& a) { a.Find("subscription")->Set("expires_at", "2029-12-01T00:00:00Z"); }},
      {"no candidates", [](Value& a) { a.Set("candidates", Value::MakeArray()); }},
      {"enabled without probe urls", [](Value& a) { a.Set("probe_urls", json::StringList({"http://p1.example.net/"})); }},
  };
  for (const Case& c : cases) {
    // A fresh answer for each case keeps one edit from hiding the effect of the next.
    Value a = Answer();
    c.edit(a);
    EXPECT_FALSE(From(a).has_value()) << c.name;
  }
  EXPECT_FALSE(PlanFrom(nullptr, "sub-1", kNow, kHosts).has_value());
}

TEST(PlanFrom, ExpiryShortensTheValidity) {
  Value a = Answer();
  a.Find("subscription")->Set("expires_at", "2030-01-01T00:30:00+00:00");
  // The earlier of the two ends wins: 00:30:00 comes before 01:00:00.5.
  EXPECT_EQ(From(a)->validUntil, At("2030-01-01T00:30:00Z"));
  a.Find("subscription")->Set("expires_at", "not a time");
  // An unreadable expires_at is ignored rather than refused, so the end goes back to valid_until.
  // An unreadable valid_until, by contrast, refuses the whole answer.
  EXPECT_EQ(From(a)->validUntil, At("2030-01-01T01:00:00.5Z"));
  // A disabled answer needs no probe address.
  a.Set("enabled", false);
  a.Set("probe_urls", Value::MakeArray());
  auto plan = From(a);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->enabled);
}

// Sixteen entries go in and three come out, in their original order. A bad candidate is dropped by
// itself and does not spoil the plan.
TEST(PlanFrom, FiltersCandidates) {
  Value list = Value::MakeArray();
  auto add = [&](Value c, std::function<void(Value&)> edit = nullptr) {
    if (edit) edit(c);
    list.Push(std::move(c));
  };
  add(CandidateJson("auto"));
  add(CandidateJson("S1"), [](Value& c) { c.Set("supported", false); });
  add(CandidateJson("B1"), [](Value& c) { c.Set("name", "  "); });
  add(CandidateJson(std::string(129, 'i')));
  // This is 20482 bytes, two over the limit. Trimming would leave just "x", so the refusal shows
  // that the size is measured on the untrimmed text.
  add(CandidateJson("Big"), [](Value& c) { c.Set("core_config", std::string(20481, ' ') + "x"); });
  add(CandidateJson("Blank"), [](Value& c) { c.Set("core_config", " \n"); });
  // Scores run from 0 to 100 with both ends allowed. This one and the next fall just outside,
  // while Zero and Max below sit on the ends.
  add(CandidateJson("S2", 100.5));
  add(CandidateJson("S3", -1));
  // A valid JSON number, but too large for a double, so it cannot become a finite score.
  add(CandidateJson("S4"), [](Value& c) { c.Set("score", Value::Number("1e400")); });
  add(CandidateJson("S5"), [](Value& c) { c.Set("score", "NaN"); });
  add(CandidateJson("  "));
  // Over-long code and flag texts are shortened, not refused, and a null supported does not count
  // as false.
  add(CandidateJson("Zero", 0), [](Value& c) {
    c.Set("code", "ABCDEFGHIJ");
    c.Set("flag", "🇩🇪🇫🇷🇮🇹🇪🇸🇳🇱🇧🇪🇦🇹🇨🇭🇵🇱");  // 18 code points
    c.Set("supported", nullptr);
  });
  // The first entry with an id wins; the score of 0 checked below shows that this one did not
  // replace it.
  add(CandidateJson("Zero", 5));  // repeats an id
  // Exactly 20480 bytes, the largest config accepted.
  add(CandidateJson("Max", 100), [](Value& c) { c.Set("core_config", std::string(20480, 'x')); });
  add(CandidateJson("Third"));
  // Acceptable in itself, but three candidates have already been kept.
  add(CandidateJson("Fourth"));
  Value a = Answer();
  a.Set("candidates", std::move(list));
  auto plan = From(a);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->candidates.size(), 3u);
  EXPECT_EQ(plan->candidates[0].id, "Zero");
  EXPECT_EQ(plan->candidates[0].score, 0);
  EXPECT_EQ(plan->candidates[0].code, "ABCDEFGH");
  // Each flag is two code points, so 18 are cut to 16 and eight whole flags remain. A cut at 16
  // bytes would leave only two flags.
  EXPECT_EQ(plan->candidates[0].flag, "🇩🇪🇫🇷🇮🇹🇪🇸🇳🇱🇧🇪🇦🇹🇨🇭");
  EXPECT_EQ(plan->candidates[1].id, "Max");
  EXPECT_EQ(plan->candidates[2].id, "Third");
}

TEST(PlanFrom, FiltersProbeURLs) {
  Value a = Answer();
  // The first eight fail on scheme, query, fragment, user information, port, host or length; even
  // a bare "?" counts as a query. The address with 500 letters is 523 bytes long and otherwise
  // acceptable.
  a.Set("probe_urls", json::StringList({
                          "http://p1.example.net/a", "https://p1.example.net/a?x=1", "https://p1.example.net/a?",
                          "https://p1.example.net/a#f", "https://user@p1.example.net/a", "https://p1.example.net:8443/a",
                          "https://evil.example/a", "https://p1.example.net/" + std::string(500, 'a'),
                          "HTTPS://P2.Example.NET:443/b", "https://p2.example.net/b", "HTTPS://P2.Example.NET:443/b",
                          "https://example.net", "https://app.example.net/x/y", "https://p1.example.net/last",
                      }));
  auto plan = From(a);
  ASSERT_TRUE(plan.has_value());
  // Repeats are found by exact text, so two spellings of one endpoint both stay, while the second
  // upper-case copy goes. The spelling is kept as received, and the limit of three drops the last
  // two addresses.
  EXPECT_EQ(plan->probeUrls, (std::vector<std::string>{"HTTPS://P2.Example.NET:443/b", "https://p2.example.net/b",
                                                       "https://example.net"}));
}

TEST(SafeProbeURL, Table) {
  // Several cases look like an allowed host but could be read differently by another parser: a
  // backslash before "@", an escaped slash in the user part, or a longer name with the same start.
  // Port 0443 is refused although its number is 443.
  const std::pair<std::string, bool> cases[] = {
      {"https://p1.example.net/probe", true},
      {"https://p1.example.net", true},
      {"https://p1.example.net:443/x", true},
      {"https:p1.example.net/x", false},
      {"https:///x", false},
      {"https://p1.example.net.evil/x", false},
      {"https://evil.example\\@p1.example.net/", false},
      {"https://p1.example.net%2f@evil/", false},
      {"https://p1.example.net /x", false},
      {"https://[::1]/x", false},
      {"https://p1.example.net:0443/x", false},
      {"ftp://p1.example.net/x", false},
      {"//p1.example.net/x", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(SafeProbeURL(url, kHosts), want) << url;
  // The configured set of this build holds the service's own hosts only.
  EXPECT_EQ(ProbeHosts::Default().hosts.size(), 4u);
  EXPECT_FALSE(SafeProbeURL("https://p1.example.net/probe"));
}

TEST(Candidate, Fingerprint) {
  Candidate c{"L1", "n", "", 0, "", ""};
  EXPECT_EQ(Fingerprint(c), "L1:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Candidate changed = c;
  changed.coreConfig = "{}";
  // The id is the same in both, so only the config's hash can make the difference.
  EXPECT_NE(Fingerprint(changed), Fingerprint(c));
}

TEST(Plan, ValidityAndStoredForm) {
  Plan plan = *From(Answer());
  EXPECT_TRUE(ValidAt(&plan, kNow));
  // The end itself is already outside the validity.
  EXPECT_FALSE(ValidAt(&plan, plan.validUntil));
  EXPECT_FALSE(ValidAt(nullptr, kNow));
  // Fills the fields that the conversion left empty, so that the round trip covers them too.
  plan.etag = "\"e1\"";
  plan.verified = {{"wifi:home", Fingerprint(plan.candidates[0])}};
  plan.candidates[0].score = 12.75;
  // Going through text, not just the JSON value, also tests number and time formatting, including
  // the half second in validUntil.
  auto back = PlanFromJson(Parse(PlanToJson(plan).Dump()));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, plan);
  Value noCode = PlanToJson(plan);
  // A stored candidate without a code is still readable and gets an empty one.
  noCode.Find("candidates")->MutableArray()[0].Erase("code");
  EXPECT_EQ(PlanFromJson(noCode)->candidates[0].code, "");
  // In turn: required fields missing, not an object, and an unreadable time.
  for (const char* broken : {R"({"subscription_id":"s"})", "[]", R"({"subscription_id":"s","valid_until":"x"})"}) {
    EXPECT_EQ(PlanFromJson(Parse(broken)).error().Code(), "invalid_plan") << broken;
  }
}

TEST(Result, Predicates) {
  struct Case {
    std::string_view code;
    bool verified, busy;
    // A backup verification counts as verified but reports no upload, so uploaded cannot be
    // derived from verified.
    std::int64_t uploaded;
  } cases[] = {{codes::kVerified, true, false, 16384},
               {codes::kVerifiedBackup, true, false, 0},
               {codes::kRateLimited, false, true, 0},
               {codes::kOriginUnavailable, false, true, 0},
               {codes::kHashMismatch, false, false, 0},
               {codes::kTimeout, false, false, 0}};
  for (const Case& c : cases) {
    Result r{std::string(c.code)};
    EXPECT_EQ(r.Verified(), c.verified) << c.code;
    EXPECT_EQ(r.Busy(), c.busy) << c.code;
    EXPECT_EQ(r.Uploaded(), c.uploaded) << c.code;
  }
}

}  // namespace
}  // namespace qorv::selection
