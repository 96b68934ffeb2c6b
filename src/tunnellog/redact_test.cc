#include <gtest/gtest.h>

#include "tunnellog/tunnellog.h"

namespace qorv::tunnellog {
namespace {

TEST(RedactTest, MasksSecretValuesAndKeepsOrdinaryText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"login password=hunter2 ok", "login password=*** ok"},
      {R"({"email":"a@b.c","password":"p a\"ss","x":1})", R"({"email":"a@b.c","password":"***","x":1})"},
      {R"({"access_token": "eyJ.a.b", "refresh_token":"r1"})", R"({"access_token": "***", "refresh_token":"***"})"},
      {"GET /v1/x?state=abc&code=493817&next=1", "GET /v1/x?state=abc&code=***&next=1"},
      {"sign-in failed: code: invalid_code", "sign-in failed: code: invalid_code"},
      {"Authorization: Bearer eyJhbGci.x.y", "Authorization: Bearer ***"},
      {"header bearer abc123 sent", "header bearer *** sent"},
      {"proxy http://probe:s3cr3t@127.0.0.1:1080/x", "proxy http://probe:***@127.0.0.1:1080/x"},
      {"socks5://user@host:1 has no password", "socks5://user@host:1 has no password"},
      {"PKCE code_verifier=dBjftJeZ4CVP", "PKCE code_verifier=***"},
      {"tls.private-key: 'abc'", "tls.private-key: '***'"},
      {"connect failed: node_unreachable (timeout 5s)", "connect failed: node_unreachable (timeout 5s)"},
      {"time=2027-01-15T10:00:00Z key: none", "time=2027-01-15T10:00:00Z key: none"},
      {"password=", "password="},
      {"Пароль ok, passwd:тайна", "Пароль ok, passwd:***"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redact(c.in), c.want) << c.in;
  }
}

TEST(RedactTest, MasksEveryOccurrenceOfKnownSecrets) {
  EXPECT_EQ(Redact("user qv-probe pass Zk81mQ again Zk81mQZk81mQ", {"Zk81mQ", "qv-probe"}),
            "user *** pass *** again ******");
  // Values too short to be secrets would mask ordinary text.
  EXPECT_EQ(Redact("a 1 of 12", {"1", "", "12"}), "a 1 of 12");
}

}  // namespace
}  // namespace qorv::tunnellog
