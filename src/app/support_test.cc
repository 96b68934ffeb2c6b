#include <gtest/gtest.h>

#include <sstream>

#include "app/envelope.h"
#include "app/testing/service_fixture.h"
#include "base/fs.h"

namespace qorv::app {
namespace {

using testing::ServiceFixture;
using tunnellog::Severity;

class SupportTest : public ServiceFixture {
 protected:
  json::Value Ok(std::string_view name, std::string_view args = "null") {
    auto r = Call(name, args);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : r.error().Text());
    return r && r->has_value() ? **r : json::Value();
  }
  void WriteLines(int n, Severity sev = Severity::kInfo) {
    for (int i = 0; i < n; ++i) service_->Log().Write(sev, tunnellog::kSourceNetwork, "line " + std::to_string(i));
  }
};

TEST_F(SupportTest, AppearanceCommands) {
  Make();
  int pushed = 0;
  service_->OnChange([&](const json::Value&) { ++pushed; });
  struct Case {
    const char* command;
    const char* args;
    const char* key;    // View key to check on success
    const char* want;   // its value as JSON, or nullptr when refused
  };
  const Case cases[] = {
      {"setTheme", R"({"theme":"light"})", "theme", R"("light")"},
      {"setTheme", R"({"theme":"Light"})", nullptr, nullptr},
      {"setTheme", R"({"theme":"blue"})", nullptr, nullptr},
      {"setAccent", R"({"accent":"#f6dca0"})", "accent", R"("#f6dca0")"},
      {"setAccent", R"({"accent":"#F6DCA0"})", nullptr, nullptr},
      {"setAmoled", R"({"enabled":true})", "amoled", "true"},
      {"markOnboardingSeen", R"({"key":"tray"})", "onboardingSeen", R"(["tray"])"},
      {"markOnboardingSeen", R"({"key":"tray"})", "onboardingSeen", R"(["tray"])"},
      {"markOnboardingSeen", R"({"key":"auto"})", "onboardingSeen", R"(["tray","auto"])"},
      {"markOnboardingSeen", R"({"key":"other"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Call(c.command, c.args);
    if (!c.want) {
      ASSERT_FALSE(r) << c.command << c.args;
      EXPECT_EQ(userError(r.error()).code, "bad_request");
      continue;
    }
    ASSERT_TRUE(r) << c.command << c.args;
    EXPECT_EQ((*r)->Find(c.key)->Dump(), c.want) << c.command << c.args;
  }
  // Theme, accent and AMOLED push a View; hints only answer with one.
  EXPECT_EQ(pushed, 3);
  Make();
  EXPECT_EQ(service_->View().Find("theme")->AsString(), "light");
  EXPECT_EQ(service_->View().Find("onboardingSeen")->Dump(), R"(["tray","auto"])");
}

TEST_F(SupportTest, LogLevelDecidesWhatIsWritten) {
  Make();
  WriteLines(3, Severity::kError);  // no level stored, core log off: nothing is written
  EXPECT_EQ(*Ok("logs").Find("total")->AsInt64(), 0);
  EXPECT_EQ(Ok("state").Find("logLevel")->AsString(), "");

  EXPECT_EQ(CodeOf("setLogLevel", R"({"level":"Warning"})"), "bad_request");
  ASSERT_TRUE(Call("setCoreLog", R"({"enabled":true})"));
  EXPECT_EQ(Ok("state").Find("logLevel")->AsString(), "warning");
  const json::Value v = Ok("setLogLevel", R"({"level":"info"})");
  EXPECT_EQ(v.Find("logLevel")->AsString(), "info");
  EXPECT_FALSE(v.Find("coreLog")->AsBool());  // a stored level replaces the old switch
  WriteLines(2, Severity::kInfo);
  service_->Log().Write(Severity::kDebug, tunnellog::kSourceNetwork, "too detailed");
  service_->Log().Write(Severity::kWarning, tunnellog::kSourceNetwork, "careful");
  EXPECT_EQ(*Ok("logs").Find("total")->AsInt64(), 3);
  const json::Value important = Ok("logs", R"({"important":true})");
  EXPECT_EQ(*important.Find("total")->AsInt64(), 1);
  EXPECT_EQ(Ok("logs", R"({"source":"core"})").Find("lines")->Dump(), "[]");
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"off"})"));
  WriteLines(1, Severity::kError);
  EXPECT_EQ(*Ok("logs").Find("total")->AsInt64(), 3);
  EXPECT_EQ(Envelope(Call("clearLogs")).Dump(), "{}");
  EXPECT_EQ(*Ok("logs").Find("total")->AsInt64(), 0);
}

TEST_F(SupportTest, LogsShowTheNewestFiveHundred) {
  Make();
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"debug"})"));
  WriteLines(650);
  const json::Value r = Ok("logs");
  EXPECT_EQ(*r.Find("total")->AsInt64(), 650);
  ASSERT_EQ(r.Find("lines")->Size(), 500u);
  EXPECT_EQ(r.Find("lines")->AsArray().front().Find("text")->AsString(), "line 150");
  EXPECT_EQ(r.Find("lines")->AsArray().back().Find("text")->AsString(), "line 649");
}

TEST_F(SupportTest, RetentionPrunesAtOnce) {
  Make();
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"debug"})"));
  service_->Log().Write(Severity::kInfo, tunnellog::kSourceNetwork, "old");
  clock_.Advance(std::chrono::hours(24 * 10));
  service_->Log().Write(Severity::kInfo, tunnellog::kSourceNetwork, "new");
  EXPECT_EQ(CodeOf("setLogRetention", R"({"days":2})"), "bad_request");
  EXPECT_EQ(*Ok("logs").Find("total")->AsInt64(), 2);
  const json::Value v = Ok("setLogRetention", R"({"days":7})");
  EXPECT_EQ(*v.Find("logRetentionDays")->AsInt64(), 7);
  const json::Value left = Ok("logs");
  ASSERT_EQ(*left.Find("total")->AsInt64(), 1);
  EXPECT_EQ(left.Find("lines")->AsArray()[0].Find("text")->AsString(), "new");
}

TEST_F(SupportTest, ExportWritesHeaderFilterAndCrlfLines) {
  auto o = BaseOptions();
  o.Device = {"Linux PC", "6.1.0"};
  Make(o);
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"debug"})"));
  service_->Log().Write(Severity::kWarning, tunnellog::kSourceNetwork, "careful");
  service_->Log().Write(Severity::kInfo, tunnellog::kSourceNetwork, "fine");
  struct Case {
    const char* args;
    const char* filterLine;  // nullptr: none expected
    int lines;
  };
  const Case cases[] = {
      {"null", nullptr, 2},
      {R"({"important":true})", "filter: source=all, min=warning, query=\"\"", 1},
      {R"({"source":"network","query":"fi"})", "filter: source=network, min=debug, query=\"fi\"", 1},
  };
  for (const auto& c : cases) {
    clock_.Advance(std::chrono::seconds(1));  // a new file name each time
    const json::Value r = Ok("exportLog", c.args);
    const std::string path = r.Find("path")->AsString();
    ASSERT_TRUE(path.find("/exports/Qorv-log-") != std::string::npos) << path;
    const std::string text = *fs::ReadFile(path);
    EXPECT_TRUE(text.starts_with("Qorv connection log, ")) << text;
    EXPECT_NE(text.find("\r\napp 1.1.0, Linux PC, Windows 6.1.0\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n\n"), std::string::npos);  // every line break is CR LF
    if (c.filterLine) {
      EXPECT_NE(text.find(std::string(c.filterLine) + "\r\n\r\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("filter:"), std::string::npos) << text;
    }
    int rendered = 0;
    for (std::size_t at = 0; (at = text.find("] net: ", at)) != std::string::npos; ++at) ++rendered;
    EXPECT_EQ(rendered, c.lines) << c.args;
  }
}

TEST_F(SupportTest, ReportWhileDisconnectedWithManyLines) {
  Make();
  system_->dnsServers = {"192.0.2.53", "192.0.2.54"};
  system_->network = sysinfo::Network{"eth0|192.0.2.1", "wifi"};
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"debug"})"));
  WriteLines(1000);
  const std::string text = Ok("supportReport").Find("text")->AsString();
  EXPECT_TRUE(text.starts_with("Qorv diagnostics report\ngenerated: ")) << text.substr(0, 200);
  for (const char* want : {"\n[app]\nversion: 1.1.0 windows\n", "\n[vpn]\nstate: disconnected\nselected_location: auto\n",
                           "routing: server_rules\n", "dns: profile\n", "fragmentation: off\n",
                           "\n[network]\ntype: wifi\nsystem_dns_servers: 2\ntun_adapter: absent\n",
                           "\n[log]\nlevel: debug\nretention_days: 3\nlines: 1000\n(only the last 300 lines)\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text.substr(0, 1200);
  }
  for (const char* absent : {"\nlocation: ", "connected_since", "transport", "smart_auto", "session_bytes"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  int rendered = 0;
  for (std::size_t at = 0; (at = text.find("] net: line ", at)) != std::string::npos; ++at) ++rendered;
  EXPECT_EQ(rendered, 300);
  EXPECT_NE(text.find("net: line 999\n"), std::string::npos);

  const json::Value saved = Ok("saveReport");
  EXPECT_NE(fs::ReadFile(saved.Find("path")->AsString())->find("Qorv diagnostics report\r\n"), std::string::npos);
}

// A report goes to strangers: no credential survives in it, whatever form a
// lower layer wrote it in.
TEST_F(SupportTest, ReportMasksEverySecretForm) {
  Make();
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"debug"})"));
  ASSERT_TRUE(service_->Store().UpdateSettings([](store::Settings& s) {
    s.connection.dnsMode = "custom";
    s.connection.customDns = "203.0.113.77";
  }));
  service_->Log().AddSecret("probe-pass-0123456789");
  const char* lines[] = {
      "import vless://b831381d-6324-4d53-ad4f-8cda48b30811@nl.example:443#NL",
      "node trojan://trojan-secret-pw@de.example:443",
      "node ss://YWVzLTI1Ni1nY206c3Mtc2VjcmV0@1.2.3.4:8388",
      R"(config {"users":[{"id":"uuid-secret-42"}],"privateKey":"reality-pk-secret","shortId":"short-secret"})",
      R"({"uuid":"uuid-2-secret","passphrase":"wg-pass-secret"})",
      "probe proxy http://qv:probe-pass-0123456789@127.0.0.1:20808",
      "probe account probe-pass-0123456789 in plain text",
  };
  for (const char* line : lines) service_->Log().Write(Severity::kInfo, tunnellog::kSourceNetwork, line);
  const std::string text = Ok("supportReport").Find("text")->AsString();
  EXPECT_NE(text.find("dns: custom ***\n"), std::string::npos) << text;
  for (const char* secret : {"203.0.113.77", "b831381d", "trojan-secret-pw", "YWVzLTI1Ni1nY206", "uuid-secret-42",
                             "reality-pk-secret", "short-secret", "uuid-2-secret", "wg-pass-secret",
                             "probe-pass-0123456789"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // What is no secret stays readable for whoever helps.
  EXPECT_NE(text.find("nl.example:443"), std::string::npos);
}

TEST_F(SupportTest, SavingThroughTheShellAndItsFailures) {
  auto o = BaseOptions();
  std::string gotName, gotBytes;
  bool fail = false;
  o.SaveFile = [&](const std::string& name, const std::string& bytes) -> Result<std::string> {
    if (fail) return Fail("io_error", "disk full");
    gotName = name;
    gotBytes = bytes;
    return std::string("/chosen/" + name);
  };
  Make(o);
  const json::Value r = Ok("saveReport");
  EXPECT_TRUE(gotName.starts_with("Qorv-report-") && gotName.ends_with(".txt")) << gotName;
  EXPECT_EQ(r.Find("path")->AsString(), "/chosen/" + gotName);
  EXPECT_NE(gotBytes.find("\r\n[vpn]\r\n"), std::string::npos);
  fail = true;
  EXPECT_EQ(CodeOf("saveReport"), "file_failed");
  EXPECT_EQ(CodeOf("exportLog"), "file_failed");
}

TEST_F(SupportTest, ProcessesAndDiagnosticsConsent) {
  Make();
  EXPECT_EQ(Ok("processes").Dump(), "[]");
  system_->processes = {{"firefox", "/usr/lib/firefox/firefox", false}, {"systemd", "", true}};
  EXPECT_EQ(Ok("processes").Dump(),
            R"([{"name":"firefox","path":"/usr/lib/firefox/firefox","system":false},{"name":"systemd","system":true}])");
  const json::Value v = Ok("setDiagnostics", R"({"enabled":true})");
  EXPECT_TRUE(v.Find("diagnostics")->AsBool());
  EXPECT_TRUE(v.Find("diagnosticsAsked")->AsBool());
}

}  // namespace
}  // namespace qorv::app
