/*
 * Checks the account rules mostly with tables of input and expected result, where std::nullopt
 * stands for a refusal. The link tables pair each accepted form with near misses that differ in
 * one part, such as scheme, host, path or code. The PKCE test cannot foresee random output, so it
 * checks length, alphabet and the relation between verifier and challenge, then a published pair.
 */
#include "app/account_rules.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"

namespace qorv::app {
namespace {

constexpr std::string_view kHost = "app.qorv.net";
// Sixteen is also the shortest length IsTelegramCode accepts, so each row using this value tests
// the lower limit too.
const std::string kCode = "abcDEF0123_-xyz9";  // 16 characters of the code alphabet

TEST(TelegramLink, WhatCountsAsACallback) {
  struct Case {
    std::string text;
    bool bare;
    std::optional<std::string> want;
  };
  // Most refused links set bare to true, which shows that allowing bare codes does not loosen the
  // link checks. The row with two code parameters expects the first one, and the row of 257
  // letters is one past the upper limit.
  const Case cases[] = {
      {"https://app.qorv.net/auth/callback?code=" + kCode, false, kCode},
      {"  https://APP.Qorv.NET/auth/callback?state=1&code=" + kCode + "&code=other\n", false, kCode},
      {"app.qorv.net/auth/callback?code=" + kCode, false, kCode},  // no scheme: taken as https
      {"https://app.qorv.net:443/auth/callback?code=" + kCode + "#frag", false, kCode},
      {kCode, true, kCode},
      {kCode, false, std::nullopt},  // the clipboard takes links only
      {"http://app.qorv.net/auth/callback?code=" + kCode, true, std::nullopt},
      {"https://evil.example/auth/callback?code=" + kCode, true, std::nullopt},
      {"https://app.qorv.net.evil.example/auth/callback?code=" + kCode, true, std::nullopt},
      {"https://app.qorv.net@evil.example/auth/callback?code=" + kCode, true, std::nullopt},
      {"https://evil.example@app.qorv.net/auth/callback?code=" + kCode, true, std::nullopt},
      {"https://app.qorv.net/auth/callback/x?code=" + kCode, true, std::nullopt},
      {"https://app.qorv.net/auth/Callback?code=" + kCode, true, std::nullopt},
      {"https://app.qorv.net/auth/callback?code=short", true, std::nullopt},
      {"https://app.qorv.net/auth/callback?code=" + kCode + "!", true, std::nullopt},
      {"https://app.qorv.net/auth/callback?state=" + kCode, true, std::nullopt},
      {"https://app.qorv.net/auth/callback?code=" + kCode + "%20", true, std::nullopt},
      {std::string(257, 'a'), true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is streamed so that a failure names its row.
    EXPECT_EQ(TelegramCallbackCode(c.text, c.bare, kHost), c.want) << c.text;
  }
  EXPECT_EQ(TelegramCallbackCode(kCode + "a", true, kHost), kCode + "a");
  // Without a known host no link qualifies.
  EXPECT_EQ(TelegramCallbackCode("https://app.qorv.net/auth/callback?code=" + kCode, false, ""), std::nullopt);
}

TEST(TvCode, Normalisation) {
  EXPECT_EQ(NormalizeTVCode("abcd-efgh"), "ABCDEFGH");
  EXPECT_EQ(NormalizeTVCode(" AB CD\t2345 "), "ABCD2345");
  for (const char* bad : {"ABCD-EFG1", "ABCDEFGO", "ABCDEFGHJ", "ABCDEFG", "ABCD_EFG", "ABCDEFGI", ""}) {
    EXPECT_EQ(NormalizeTVCode(bad), std::nullopt) << bad;
  }
}

TEST(Referral, TypedAndLinkForms) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Separators vanish before the length is counted, so " ab.cd_23 45 " still gives 8 characters.
  // The links with an extra segment, another first segment or no code return nothing at once
  // instead of being read as typed text.
  const Case cases[] = {
      {"abcd-2345", "ABCD2345"},
      {" ab.cd_23 45 ", "ABCD2345"},
      {"oil0-1234", std::nullopt},    // reads as digits only
      {"ulo12345", "V1012345"},       // U reads as V, L as 1, O as 0
      {"ABCD23456", std::nullopt},    // 9 characters
      {"ABCD!234", std::nullopt},
      {"https://app.qorv.net/r/abcd2345", "ABCD2345"},
      {"https://APP.QORV.NET/r/abcd2345/", "ABCD2345"},
      {"https://app.qorv.net/r/abcd2345/more", std::nullopt},
      {"https://app.qorv.net/x/abcd2345", std::nullopt},
      {"https://app.qorv.net/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeReferral(c.text, kHost), c.want) << c.text;
}

TEST(OrderGroups, ByStatusWithoutCase) {
  // A status the rules do not list, and an empty one, must give "unknown" rather than fall into a
  // real group.
  const std::pair<const char*, const char*> cases[] = {
      {"paid", "paid"},       {"FULFILLED", "paid"},   {"failed", "failed"},     {"failed_no_inventory", "failed"},
      {"Pending", "pending"}, {"Refunded", "refunded"}, {"cancelled", "unknown"}, {"", "unknown"},
  };
  for (const auto& [status, group] : cases) EXPECT_EQ(OrderGroup(status), group) << status;
}

TEST(Pkce, VerifierAndS256Challenge) {
  auto a = MakePkcePair();
  auto b = MakePkcePair();
  // ASSERT rather than EXPECT, because the lines below dereference both results.
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(a->verifier.size(), 43u);
  // Two draws of 32 random bytes practically never coincide, so equal verifiers would mean the
  // source repeats itself.
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_EQ(a->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Recomputed from the verifier's text, so a challenge made from the raw random bytes would fail
  // here.
  const Sha256Digest own = Sha256(a->verifier);
  EXPECT_EQ(a->challenge, Base64UrlNoPad(std::string_view(reinterpret_cast<const char*>(own.data()), own.size())));
  // The example of RFC 7636, appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The check above uses the same helpers as the code under test and would miss an error they
  // share; this fixed pair does not depend on them.
  const Sha256Digest d = Sha256(verifier);
  EXPECT_EQ(Base64UrlNoPad(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace qorv::app
