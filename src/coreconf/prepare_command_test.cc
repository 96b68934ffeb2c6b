/*
 * Runs PrepareCommand in process on string streams and checks its exit code and the text it
 * prints. The fixture gives a test its own scratch directory, where File puts the settings and
 * hosts files that the arguments then name. Run passes arguments and input through and hands back
 * both results, so a success can be parsed as JSON and a failure matched by its opening text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "coreconf/prepare_command.h"
#include "coreconf/test_util.h"

namespace qorv::coreconf {
namespace {

using namespace testing;  // NOLINT

class PrepareCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so two tests of this fixture do not share files even
    // when both write hosts.json.
    dir_ = std::filesystem::temp_directory_path() /
           ("coreconf-cmd-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A failed write is reported with EXPECT because ASSERT needs a function that returns void.
  std::string File(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    EXPECT_TRUE(fs::WriteFileAtomic(p, text).has_value());
    return p.string();
  }
  int Run(std::vector<std::string> args, const std::string& input, std::string& output) {
    std::istringstream in(input);
    std::ostringstream out;
    const int rc = PrepareCommand(args, in, out);
    output = out.str();
    return rc;
  }
  std::filesystem::path dir_;
};

TEST_F(PrepareCommandTest, PrintsThePreparedRecordOnOneLine) {
  // Covers loose key case (ServiceRules), an ignored key, and a plain number for fragmentLength:
  // 100 must come out as the range "100-100", checked last.
  const std::string settings = File("settings.json", R"({"ServiceRules":true,"domains":["Example.com"],)"
                                                     R"("dnsMode":"custom","customDns":"9.9.9.9","fragment":true,)"
                                                     R"("fragmentLength":100,"unknown":1})");
  const std::string hosts = File("hosts.json", R"({"Node.Example.NET":["192.0.2.1"]})");
  // A double would turn 1.0e+400 into infinity and lose the trailing zeros of 0.1000, so finding
  // this text again below shows that numbers travel as text.
  const std::string config = ConfigWith(kVless, R"("policy":{"n":1.0e+400,"m":-0.0,"d":0.1000})");
  std::string out;
  // The probe splits at its first two colons: port 1080, user "user", and the rest, "pa:ss", is
  // the password.
  ASSERT_EQ(Run({"--settings", settings, "--probe", "1080:user:pa:ss", "--hosts", hosts, "--log-level", "debug",
                 "--error-log", "/l/core.log", "--access-log", "/l/access.log"},
                config, out),
            0)
      << out;
  ASSERT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  json::Value v = Json(out);
  EXPECT_EQ(v.Find("dns")->AsString(), "9.9.9.9");
  EXPECT_EQ(v.Find("profile")->AsString(), "server_rules");
  EXPECT_EQ(v.Find("nodeEndpoint")->AsString(), "Node.Example.NET:443");
  EXPECT_EQ(v.Find("nodeHosts")->Dump(), R"(["node.example.net"])");
  EXPECT_EQ(v.Find("transportSummary")->AsString(), "vless/ws/tls");
  const json::Value& cfg = *v.Find("json");
  EXPECT_EQ(cfg.Find("inbounds")->AsArray()[1].Find("settings")->Dump(),
            R"({"accounts":[{"user":"user","pass":"pa:ss"}]})");
  EXPECT_EQ(cfg.Find("inbounds")->AsArray()[1].Find("port")->NumberText(), "1080");
  EXPECT_EQ(cfg.Find("log")->Find("dnsLog")->AsBool(), true);
  EXPECT_EQ(cfg.Find("dns")->Find("hosts")->Dump(), R"({"node.example.net":["192.0.2.1"]})");
  EXPECT_NE(out.find(R"("policy":{"n":1.0e+400,"m":-0.0,"d":0.1000})"), std::string::npos);
  EXPECT_NE(out.find(R"("length":"100-100")"), std::string::npos);
}

TEST_F(PrepareCommandTest, FailuresPrintOneErrorLine) {
  const std::string badSettings = File("bad.json", R"({"fragment":"yes"})");
  const std::string notJson = File("nj.json", "{");
  const std::string badHosts = File("hosts.json", R"({"a.example":7})");
  // A prefix that ends in a brace pins the whole object; the shorter ones leave room for detail
  // after the code. Port 99999 is above 65535, "80:onlyuser" has no password, and a lone
  // --log-level has no value.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string wantPrefix;
  } cases[] = {
      {{}, "null", R"({"error":"invalid_core_config"})"},
      {{}, "{\"outbounds\":[]}", R"({"error":"core_config_has_no_outbounds"})"},
      {{"--probe", "99999:u:topsecret"}, ConfigWith(kVless), R"({"error":"invalid_probe)"},
      {{"--probe", "80:onlyuser"}, ConfigWith(kVless), R"({"error":"invalid_probe)"},
      {{"--settings", badSettings}, ConfigWith(kVless), R"({"error":"invalid_settings)"},
      {{"--settings", notJson}, ConfigWith(kVless), R"({"error":"invalid_settings)"},
      {{"--settings", (dir_ / "missing.json").string()}, ConfigWith(kVless), R"({"error":"invalid_settings)"},
      {{"--hosts", badHosts}, ConfigWith(kVless), R"({"error":"invalid_hosts)"},
      {{"--bogus", "x"}, ConfigWith(kVless), R"({"error":"invalid_arguments)"},
      {{"--log-level"}, ConfigWith(kVless), R"({"error":"invalid_arguments)"},
      {{"--log-level", "loud"}, ConfigWith(kVless), R"({"error":"invalid_arguments)"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Run(c.args, c.input, out), 1) << out;
    EXPECT_TRUE(out.starts_with(c.wantPrefix)) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    // The password of the 99999 row must not be echoed with the complaint about its port.
    EXPECT_EQ(out.find("topsecret"), std::string::npos) << out;
  }
  // 16 MiB of spaces plus two characters is 16777218 bytes, two past the limit, so the size is
  // reported and not the lack of outbounds.
  std::string big(16u << 20, ' ');
  big.append("{}");
  std::string out;
  EXPECT_EQ(Run({}, big, out), 1);
  EXPECT_EQ(out, "{\"error\":\"core_config_too_large\"}\n");
}

TEST_F(PrepareCommandTest, WithoutProbeTheCredentialsAreRandom) {
  std::string a, b;
  ASSERT_EQ(Run({}, ConfigWith(kVless), a), 0);
  ASSERT_EQ(Run({}, ConfigWith(kVless), b), 0);
  const auto account = [](const std::string& out) {
    return Json(out).Find("json")->Find("inbounds")->AsArray()[1].Find("settings")->Dump();
  };
  // Accounts are compared whole, so a difference in either user or password is enough.
  EXPECT_NE(account(a), account(b));
  EXPECT_EQ(Json(a).Find("json")->Find("inbounds")->AsArray()[1].Find("settings")->Find("accounts")->AsArray()[0]
                .Find("pass")->AsString().size(),
            32u);
}

}  // namespace
}  // namespace qorv::coreconf
