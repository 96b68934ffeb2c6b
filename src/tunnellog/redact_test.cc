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
      // Proxy share links: the user part, or the encoded body, is the credential.
      {"import vless://b831381d-6324-4d53-ad4f-8cda48b30811@nl.example:443?security=reality#NL",
       "import vless://***@nl.example:443?security=reality#NL"},
      {"trojan://hunter2hunter2@de.example:443 failed", "trojan://***@de.example:443 failed"},
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0@1.2.3.4:8388#x", "ss://***@1.2.3.4:8388#x"},
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0QDEuMi4zLjQ6ODM4OA#x", "ss://***#x"},
      {"vmess://eyJpZCI6IjEyMyJ9 bad", "vmess://*** bad"},
      {"HY2://pw123456@h.example:443/", "HY2://***@h.example:443/"},
      {"tuic://uuid1234:pass5678@h.example:443", "tuic://***@h.example:443"},
      // Members of proxy configs that hold node credentials.
      {R"({"vnext":[{"users":[{"id":"b831381d-6324","flow":"xtls"}]}],"uuid":"u-1"})",
       R"({"vnext":[{"users":[{"id":"***","flow":"xtls"}]}],"uuid":"***"})"},
      {R"({"privateKey":"cGsK","shortId":"6ba85179","shortIds":["a1","b2"],"passphrase": "x y"})",
       R"({"privateKey":"***","shortId":"***","shortIds":[***],"passphrase": "***"})"},
      // A bare id outside a JSON text member stays: run and location ids are no secrets.
      {R"(run id=42 {"id": 7} location "id" nl-1)", R"(run id=42 {"id": 7} location "id" nl-1)"},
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
