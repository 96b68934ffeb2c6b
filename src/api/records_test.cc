// Decoding the service's records and the functions over a configuration.
#include "api/records.h"

#include <gtest/gtest.h>

namespace qorv::api {
namespace {

// EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
// function that returns one. On bad text the test is marked failed and goes on with a default
// Value.
json::Value Parse(const char* text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(RecordsTest, DecodingRules) {
  // Unknown members ignored, null leaves the member empty, keys match without case.
  auto s = DecodeSubscription(Parse(R"({"Subscription_ID":"s1","plan_name":null,"extra":{"x":[1]},
      "plan_traffic_limit_bytes":1073741824,"renewal":{"enabled":true,"amount_minor":100}})"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->id, "s1");
  EXPECT_EQ(s->planName, "");
  EXPECT_EQ(s->trafficLimitBytes, 1073741824);
  ASSERT_TRUE(s->renewal);
  EXPECT_TRUE(s->renewal->enabled);
  EXPECT_EQ(s->renewal->amountMinor, 100);

  auto noRenewal = DecodeSubscription(Parse(R"({"subscription_id":"s1","renewal":null})"));
  ASSERT_TRUE(noRenewal);
  // A null renewal leaves the optional empty, so it reads as "no renewal" and not as a Renewal
  // with default members. An array in its place is rejected below.
  EXPECT_FALSE(noRenewal->renewal);

  // Wrong types anywhere in the tree are errors, never a half-filled record.
  for (const char* bad : {R"({"subscription_id":5})", R"({"used_bytes":"12"})", R"({"used_bytes":1.5})",
                          R"({"used_bytes":18446744073709551616})", R"({"renewal":{"enabled":"yes"}})",
                          R"({"renewal":[]})", R"([])"}) {
    // The number cases are a quoted 12, the fraction 1.5 and 18446744073709551616, which is 2^64
    // and too large for an int64. The renewal cases show that a wrong type in a nested record
    // fails the outer one.
    EXPECT_FALSE(DecodeSubscription(Parse(bad))) << bad;
  }
  for (const char* bad : {R"({"locations":{}})", R"({"locations":[{"supported":1}]})", R"({"locations":[7]})"}) {
    // One bad element fails the whole configuration; it is not skipped to keep the other
    // locations.
    EXPECT_FALSE(DecodeTunnelConfig(Parse(bad))) << bad;
  }
  for (const char* bad : {R"({"candidates":[{"score":"high"}]})", R"({"subscription":{"expires_at":3}})",
                          R"({"probe_urls":[1]})", R"({"candidates":[{"supported":"true"}]})"}) {
    EXPECT_FALSE(DecodeAutoCandidatesResponse(Parse(bad))) << bad;
  }
}

TEST(RecordsTest, OptionalMembers) {
  auto plan = DecodePlan(Parse(R"({"id":"p","traffic_limit_bytes":null,"device_limit":0})"));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->trafficLimitBytes);
  ASSERT_TRUE(plan->deviceLimit);
  EXPECT_EQ(*plan->deviceLimit, 0);  // a stated 0 differs from absent

  auto plan2 = DecodePlan(Parse(R"({"id":"p"})"));
  ASSERT_TRUE(plan2);
  // Absent limits are encoded as an explicit null, unlike the members that are omitted when empty.
  // Find must therefore return a pointer to a null value here, not nullptr.
  EXPECT_EQ(ToJson(*plan2).Find("traffic_limit_bytes")->IsNull(), true);

  auto resp = DecodeAutoCandidatesResponse(Parse(
      R"({"subscription":{"id":"s","expires_at":null},"candidates":[{"id":"a","supported":null,"score":0.75},
         {"id":"b","supported":false},{"id":"c"}]})"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_FALSE(resp->subscription.expiresAt);
  ASSERT_EQ(resp->candidates.size(), 3u);
  // Only a stated false makes a candidate unsupported: "a" has null, "b" has false and "c" lacks
  // the member, which gives true, false, true.
  EXPECT_TRUE(IsSupported(resp->candidates[0]));
  EXPECT_FALSE(IsSupported(resp->candidates[1]));
  EXPECT_TRUE(IsSupported(resp->candidates[2]));
  EXPECT_DOUBLE_EQ(resp->candidates[0].score, 0.75);
}

TEST(RecordsTest, EncodingOmitsEmptyMembersAndRoundTrips) {
  Location l;
  l.id = "nl";
  l.name = "Netherlands";
  // Comparing the whole text also fixes the member order. The empty code and flag are left out,
  // while both bools are written although they are false.
  EXPECT_EQ(ToJson(l).Dump(), R"({"id":"nl","name":"Netherlands","supported":false,"premium_only":false})");

  AutoDiagnosticEvent e;
  e.eventId = "e1";
  std::string dumped = ToJson(e).Dump();
  EXPECT_NE(dumped.find(R"("candidates":null)"), std::string::npos);  // never filled
  EXPECT_EQ(dumped.find("recovery"), std::string::npos);
  EXPECT_EQ(dumped.find("selected_location_id"), std::string::npos);
  // An empty string in the optional still counts as present, so it must be encoded and come back;
  // only nullopt leaves the member out.
  e.selectedLocationId = "";
  e.recovery = AutoDiagnosticRecovery{.attempted = true, .outcome = "ok", .durationMs = 5};
  auto back = DecodeAutoDiagnosticEvent(ToJson(e));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->selectedLocationId);  // present though empty
  ASSERT_TRUE(back->recovery);
  EXPECT_EQ(back->recovery->durationMs, 5);

  TunnelConfig c;
  c.schemaVersion = 2;
  c.revision = "r1";
  c.etag = "\"tag\"";
  ConfigLocation cl;
  cl.id = "de";
  cl.supported = true;
  cl.coreConfig = R"({"outbounds":[]})";
  c.locations.push_back(cl);
  auto json = ToJson(c);
  EXPECT_EQ(json.Find("ETag"), nullptr);
  auto decoded = DecodeTunnelConfig(json);
  ASSERT_TRUE(decoded);
  // coreConfig holds JSON as plain text, and the round trip must hand back the same string.
  EXPECT_EQ(decoded->locations[0].coreConfig, cl.coreConfig);
  EXPECT_EQ(decoded->etag, "");  // not part of the JSON
}

TEST(RecordsTest, PickingALocation) {
  auto config = DecodeTunnelConfig(Parse(R"({"locations":[
      {"id":"off","supported":false,"core_config":"{}"},
      {"id":"blank","supported":true,"core_config":" \n\t "},
      {"id":"nl","supported":true,"core_config":"{}"},
      {"id":"auto","supported":true,"core_config":"{}"},
      {"id":"de","supported":true,"core_config":"{}"}]})"));
  ASSERT_TRUE(config);
  auto supported = SupportedConfigLocations(&*config);
  // "off" falls out by its flag and "blank" because its core_config is only whitespace, which
  // leaves nl, auto and de in their original order.
  ASSERT_EQ(supported.size(), 3u);
  EXPECT_EQ(supported[0].id, "nl");

  struct Case {
    const char* want;
    const char* got;  // nullptr: nothing found
  } cases[] = {{"", "auto"}, {"auto", "auto"}, {"de", "de"}, {"off", nullptr}, {"blank", nullptr}, {"xx", nullptr}};
  for (const auto& c : cases) {
    // An id that is present but not supported finds nothing, just like an unknown one. Only "" and
    // "auto" may lead to a location with another id.
    auto p = PickLocation(&*config, c.want);
    if (c.got == nullptr) {
      EXPECT_FALSE(p) << c.want;
    } else {
      ASSERT_TRUE(p) << c.want;
      EXPECT_EQ(p->id, c.got);
    }
  }
  // Without a location "auto", auto means the first supported one.
  config->locations.erase(config->locations.begin() + 3);
  // Index 3 was "auto". Of the remaining off, blank, nl and de, the first two are not supported,
  // so the choice falls on nl although it is third in the list.
  auto first = PickLocation(&*config, "auto");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "nl");
  EXPECT_FALSE(PickLocation(nullptr, "auto"));
  EXPECT_TRUE(SupportedConfigLocations(nullptr).empty());
}

}  // namespace
}  // namespace qorv::api
