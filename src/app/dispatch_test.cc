/*
 * Drives a Service through its command table with names and raw JSON arguments, and checks what a
 * caller could observe: an Envelope dump, an error code, the View, a pushed change or the state
 * file. Each DispatchTest calls Make() before its first command, and tests that call it again go
 * on with a new Service. Replies come back through Call, or through CodeOf where only the error
 * code matters. The last test needs no Service: it feeds wrapped errors straight to userError, the
 * mapping that Envelope relies on for its error part.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/envelope.h"
#include "app/testing/service_fixture.h"
#include "base/fs.h"

namespace qorv::app {
namespace {

using testing::ServiceFixture;

class DispatchTest : public ServiceFixture {
 protected:
  // Dereferences the read result unchecked, so call it only once a command has stored something
  // and the file exists.
  std::string StateFile() { return *fs::ReadFile(root_ / "data" / "state.json"); }
};

TEST_F(DispatchTest, TableHoldsEveryCommandAndRefusesUnknownNames) {
  Make();
  const std::set<std::string> want = {
      "state", "requestCode", "verifyCode", "passwordLogin", "telegramStart", "telegramFinish", "telegramReopen",
      "telegramCancel", "dismissNotice", "logout", "refresh", "selectSubscription", "selectLocation",
      "measureLatency", "acceptDisclosure", "connect", "disconnect", "plans", "paymentMethods", "checkout",
      "dismissOrder", "devices", "revokeDevice", "revokeAllDevices", "linkEmail", "deleteAccount", "orders",
      "setAutoRenew", "tvInfo", "tvApprove", "setRouting", "setDNS", "setAdvanced", "setSplit", "processes",
      "setAutoConnect", "setConnectAtLogon", "setRestore", "pause", "cancelPause", "resetConnection",
      "geoDownload", "geoRemove", "geoCancel", "reconnect", "setLanguage", "markOnboardingSeen", "setTheme", "setAmoled",
      "setAccent", "setNotifications", "setKillSwitch", "setDNSProtection", "releaseKillSwitch", "logs",
      "setLogLevel", "setLogRetention", "clearLogs", "exportLog", "supportReport", "saveReport", "setDiagnostics",
      "speedTest", "cancelSpeedTest", "dismissUpdate", "setCoreLog", "openURL"};
  // A name listed twice above would fold into one set entry; the count exposes that. A new command
  // needs both its name and this number changed.
  ASSERT_EQ(want.size(), 67u);
  const auto names = service_->CommandNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);

  // Names must match exactly: a capital letter, a trailing space or an empty name is as unknown as
  // "nope".
  for (const char* unknown : {"State", "", "nope", "state "}) {
    auto r = Call(unknown);
    ASSERT_FALSE(r) << unknown;
    EXPECT_EQ(Envelope(r).Dump(), R"({"error":{"error":"bad_request"}})") << unknown;
  }
  // Geo data stay while the service's routing rules need them.
  auto needed = Call("geoRemove");
  ASSERT_FALSE(needed);
  EXPECT_EQ(Envelope(needed).Dump(), R"({"error":{"error":"bad_request"}})");
  // Connecting needs the disclosure first, and a subscription.
  auto refused = Call("connect");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Envelope(refused).Dump(), R"({"error":{"error":"disclosure_required"}})");
}

TEST_F(DispatchTest, ArgumentDecodingRules) {
  Make();
  struct Case {
    const char* command;
    const char* args;
    const char* code;  // "" for success
  };
  // A command without arguments takes empty input, null or an object, and refuses other types,
  // broken JSON and trailing text. Keys match in either case and unknown keys are ignored, but
  // values are not converted: "true" is no boolean and "5" no number. For pause, 1440 minutes pass
  // while 0 and 1441 do not, and 99999999999999999999 is too large for a 64-bit integer.
  const Case cases[] = {
      {"state", "", ""},
      {"state", "null", ""},
      {"state", "{}", ""},
      {"state", R"({"anything":[1,{"x":null}]})", ""},
      {"state", "[]", "bad_request"},
      {"state", "\"x\"", "bad_request"},
      {"state", "{", "bad_request"},
      {"state", "{} {}", "bad_request"},
      {"setLanguage", R"({"Language":"en"})", ""},
      {"setLanguage", R"({"LANGUAGE":" ZH "})", ""},
      {"setLanguage", R"({"language":"de"})", "bad_request"},
      {"setLanguage", "null", "bad_request"},
      {"setLanguage", R"({"language":5})", "bad_request"},
      {"setLanguage", R"({"language":null})", "bad_request"},  // null leaves it empty, which is no language
      {"setNotifications", R"({"enabled":"true"})", "bad_request"},
      {"setNotifications", R"({"Enabled":true,"other":"x"})", ""},
      {"pause", R"({"minutes":"5"})", "bad_request"},
      {"pause", R"({"minutes":1.5})", "bad_request"},
      {"pause", R"({"minutes":99999999999999999999})", "bad_request"},
      {"pause", R"({"Minutes":5})", ""},  // decoded; nothing to pause while disconnected
      {"pause", R"({"minutes":0})", "bad_request"},
      {"pause", R"({"minutes":1441})", "bad_request"},
      {"pause", R"({"minutes":1440})", ""},
      {"setRouting", R"({"domains":["a.com",7]})", "bad_request"},
      {"setAdvanced", R"({"fragmentLength":1e3})", "bad_request"},
      {"openURL", R"({"url":["https://x"]})", "bad_request"},
  };
  for (const auto& c : cases) {
    // The cases share one Service and run in order, so settings changed by an earlier success stay
    // in effect for later ones.
    EXPECT_EQ(CodeOf(c.command, c.args), c.code) << c.command << " " << c.args;
  }
}

TEST_F(DispatchTest, HostileArgumentsChangeNothing) {
  Make();
  // Stores a known language first, so that the state file exists and an accepted "ru" below would
  // show as a difference.
  ASSERT_TRUE(Call("setLanguage", R"({"language":"en"})"));
  const std::string before = StateFile();
  // The brackets balance, so this is well-formed JSON of 20000 bytes; a parser that recursed
  // without a limit could run out of stack on it. The object variant hides 100 levels under a key
  // the command does read.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string deepObject = "{\"language\":" + std::string(100, '[') + std::string(100, ']') + "}";
  // Adding '\0' to a std::string appends a real NUL byte, which a plain C string literal would
  // treat as its end. The bytes C0 AE are a two-byte spelling of '.', which UTF-8 permits only as
  // 2E.
  const std::string cases[] = {
      "{\"language\":\"ru\xff\"}",            // invalid UTF-8
      "{\"language\":\"ru\xc0\xae\"}",   // overlong form
      deep,
      deepObject,
      std::string(R"({"language":"ru"})") + '\0',  // trailing NUL
      std::string(R"({"language":"ru)") + '\0' + R"("})",
  };
  for (const std::string& args : cases) {
    EXPECT_EQ(CodeOf("setLanguage", args), "bad_request") << args.substr(0, 40);
    // This command does not use a language, so the refusal here has to come from the input as a
    // whole and not from that value.
    EXPECT_EQ(CodeOf("setNotifications", args), "bad_request");
  }
  // Valid JSON of the wrong type is refused by the command it was meant for.
  EXPECT_EQ(CodeOf("setLanguage", R"({"language":1e999999999})"), "bad_request");
  EXPECT_EQ(CodeOf("setLanguage", R"({"language":{"ru":true}})"), "bad_request");
  // The file comparison covers every stored setting, and the View then shows that the value in
  // memory did not move either.
  EXPECT_EQ(StateFile(), before);
  EXPECT_EQ(service_->View().Find("language")->AsString(), "en");
}

TEST_F(DispatchTest, SettingsCommandsSurviveARestart) {
  Make();
  struct Step {
    const char* command;
    const char* args;
  };
  const Step steps[] = {{"acceptDisclosure", "null"},
                        {"setNotifications", R"({"enabled":false})"},
                        {"setCoreLog", R"({"enabled":true})"},
                        {"setLanguage", R"({"language":"  RU "})"}};
  for (const auto& s : steps) {
    auto r = Call(s.command, s.args);
    ASSERT_TRUE(r) << s.command;
    // Success alone is not enough: these commands must also answer with a value, where others may
    // succeed with none.
    ASSERT_TRUE(r->has_value());
  }
  // A fresh Service on the same folder reads what the commands stored.
  Make();
  const json::Value v = service_->View();
  EXPECT_TRUE(v.Find("disclosureAccepted")->AsBool());
  EXPECT_FALSE(v.Find("notifications")->AsBool());
  EXPECT_TRUE(v.Find("coreLog")->AsBool());
  // No step sets the log level, so turning the core log on must leave it at "warning".
  EXPECT_EQ(v.Find("logLevel")->AsString(), "warning");
  // The argument was "  RU ": it is trimmed and put in lower case before it is stored.
  EXPECT_EQ(v.Find("language")->AsString(), "ru");
}

TEST_F(DispatchTest, SetLanguagePushesAViewButPlainSettingsDoNot) {
  Make();
  int pushed = 0;
  service_->OnChange([&](const json::Value&) { ++pushed; });
  ASSERT_TRUE(Call("setNotifications", R"({"enabled":false})"));
  ASSERT_TRUE(Call("acceptDisclosure"));
  EXPECT_EQ(pushed, 0);
  ASSERT_TRUE(Call("setLanguage", R"({"language":"hy"})"));
  // The counter is read straight after the command without waiting, so the push has to happen
  // before Call returns.
  EXPECT_EQ(pushed, 1);
  ASSERT_TRUE(Call("dismissNotice"));
  EXPECT_EQ(pushed, 2);
}

TEST_F(DispatchTest, OpenURLAcceptsOnlyWebAddresses) {
  auto o = BaseOptions();
  std::vector<std::string> opened;
  o.OpenURL = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  };
  Make(o);
  struct Case {
    const char* url;
    const char* opened;  // nullptr when refused
  };
  // Accepted addresses reach the opener normalised: the scheme in lower case, the host's letters
  // as given, and non-ASCII characters as percent-encoded UTF-8, so that "п" becomes %D0%BF and
  // "|" becomes %7C. A missing host, another scheme, a space, a quote or a newline is refused
  // rather than repaired.
  const Case cases[] = {
      {"https://qorv.net/pay?order=1#x", "https://qorv.net/pay?order=1#x"},
      {"HTTPS://Qorv.net/", "https://Qorv.net/"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/a"},
      {"https://qorv.net/путь|x", "https://qorv.net/%D0%BF%D1%83%D1%82%D1%8C%7Cx"},
      {"https://[::1]:443/", "https://[::1]:443/"},
      {"ftp://qorv.net/", nullptr},
      {"https:///path", nullptr},
      {"https://", nullptr},
      {"mailto:support@qorv.net", nullptr},
      {"https://qorv.net/a b", nullptr},
      {"https://qorv.net/\"&calc", nullptr},
      {"https://qorv.net/\n", nullptr},
      {"qorv.net", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    opened.clear();
    // Building the argument as a JSON value escapes quotes and newlines. Pasted into a string they
    // would break the JSON, and the parser would refuse the case before the address was looked at.
    json::Value arg = json::Value::MakeObject();
    arg.Set("url", c.url);
    auto r = Call("openURL", arg.Dump());
    if (c.opened) {
      ASSERT_TRUE(r) << c.url;
      EXPECT_EQ(Envelope(r).Dump(), "{}");
      ASSERT_EQ(opened.size(), 1u) << c.url;
      EXPECT_EQ(opened[0], c.opened);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(userError(r.error()).code, "bad_request") << c.url;
      // The error code is not enough: a refused address must not have reached the opener.
      EXPECT_TRUE(opened.empty()) << c.url;
    }
  }
  // Without an opener nothing happens and nothing fails.
  Make();
  EXPECT_TRUE(Call("openURL", R"({"url":"https://qorv.net"})"));
}

TEST(UserErrorTest, MapsEveryKindOfError) {
  struct Case {
    Error in;
    UserError want;
  };
  // A user error keeps its code and reason through two layers of wrapping, and an API error keeps
  // both as well. A tunnel error keeps only its code, and an error without a domain becomes
  // "unknown", so texts such as "disk full" stay out of the answer.
  const Case cases[] = {
      {MakeUserError("no_location", "x"), {"no_location", "x"}},
      {Error::Wrap("connect", Error::Typed(ErrorDomain::kTunnel, "core_stopped", "ignored")), {"core_stopped", ""}},
      {Error::Wrap("load", Error::Typed(ErrorDomain::kApi, "too_many_attempts", "rate_limited", 429)),
       {"too_many_attempts", "rate_limited"}},
      {Error("io_error", "disk full"), {"unknown", ""}},
      {Error::Wrap("outer", Error::Wrap("mid", MakeUserError("incompatible_config", "no outbound"))),
       {"incompatible_config", "no outbound"}},
  };
  for (const auto& c : cases) EXPECT_EQ(userError(c.in), c.want) << c.in.Text();
}

}  // namespace
}  // namespace qorv::app
