#include "entry/entry.h"
#include "tunnel/fake_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "autostart/fake_autostart.h"
#include <pwd.h>
#include <unistd.h>

#include "sysinfo/fake_sysinfo.h"
#include "tunnel/child_process.h"

namespace qorv::entry {
namespace {

TEST(EntryTest, BuildNumberParsing) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1", 1}, {"007", 7}, {"12a", 0}, {"", 0}, {" 1", 0}, {"-1", 0}, {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseBuildNumber(text), want) << text;
}

TEST(EntryTest, DataDirectoryRule) {
  ::setenv("HOME", "/home/tester", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("QORVS_DATA_DIR", "/srv/qorv", 1);
  EXPECT_EQ(DataDir(), "/srv/qorv");
  ::setenv("QORVS_DATA_DIR", "", 1);  // empty counts as unset
  if (::geteuid() == 0) {
    // Root keeps its state in its own home whatever HOME the caller left
    // (sudo keeps the user's), and never in a shared temporary folder.
    const passwd* pw = ::getpwuid(0);
    ASSERT_NE(pw, nullptr);
    const std::string own = std::string(pw->pw_dir) + "/.config/QorvsVPN";
    EXPECT_EQ(DataDir(), own);
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(DataDir(), own);
    return;
  }
  EXPECT_EQ(DataDir(), "/home/tester/.config/QorvsVPN");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(DataDir(), "/cfg/QorvsVPN");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(DataDir(), "/home/tester/.config/QorvsVPN");
}

TEST(EntryTest, ClientConfigOfThisBuild) {
  const api::Config c = ClientConfig({"1.1.0", "12", "https://a.example/v1/mobile/", ""});
  EXPECT_EQ(c.userAgent, "QorvsVPN-Windows/1.1.0");
  EXPECT_EQ(c.appBuild, 12);
  EXPECT_EQ(c.platform, "windows");
  EXPECT_EQ(c.directURL, "");
  EXPECT_EQ(ThisBuild().version, "1.1.0");
}

TEST(EntryTest, BaseOptionsFillOnlyTheSharedFields) {
  ::setenv("QORVS_DATA_DIR", "/srv/qorv-base", 1);
  sysinfo::FakeSystem sys;
  sys.deviceModel = "Linux · Maker Box";
  sys.osVersion = "6.1.0";
  sys.language = "uk";
  auto engine = std::make_shared<tunnel::FakeEngine>();
  const app::Options o = BaseOptions(engine, &sys);
  EXPECT_EQ(o.Version, ThisBuild().version);
  EXPECT_EQ(o.DataDir, "/srv/qorv-base");
  EXPECT_EQ(o.API.userAgent, "QorvsVPN-Windows/" + ThisBuild().version);
  EXPECT_EQ(o.Engine.get(), engine.get());
  EXPECT_EQ(o.Device.Model, "Linux · Maker Box");
  EXPECT_EQ(o.Device.OSVersion, "6.1.0");
  EXPECT_EQ(o.Language, "uk");
  EXPECT_FALSE(o.DevMode);
  EXPECT_FALSE(o.Autostart);
  EXPECT_FALSE(o.OpenURL);
  EXPECT_FALSE(o.Notify);
  EXPECT_FALSE(o.SaveFile);
  EXPECT_EQ(o.Firewall, nullptr);
  ::unsetenv("QORVS_DATA_DIR");
}

// The engine probes and speed-tests the service the client is configured
// with, trusting what the client trusts; the built-in host only by default.
TEST(EntryTest, EngineTargetsTheConfiguredService) {
  api::Config staging = ClientConfig();
  staging.baseURL = "https://127.0.0.1:8443/v1/mobile/";
  staging.caFile = "/srv/test-ca.pem";
  auto engine = NewEngine(staging);
  EXPECT_EQ(engine->ProbeURL, "https://127.0.0.1:8443/v1/mobile/");
  ASSERT_TRUE(engine->ProbeTLS.has_value());
  EXPECT_EQ(engine->ProbeTLS->caFile, "/srv/test-ca.pem");
  EXPECT_EQ(engine->SpeedURL, "https://127.0.0.1:8443/v1/mobile/speedtest");
  EXPECT_EQ(engine->Executable, "") << "the lean core is found beside the program";

  auto builtIn = NewEngine(ClientConfig());
  EXPECT_EQ(builtIn->ProbeURL, ThisBuild().baseURL);
  EXPECT_FALSE(builtIn->ProbeTLS.has_value()) << "the system's trust";
  EXPECT_EQ(builtIn->SpeedURL, tunnel::DefaultSpeedURL());
}

// The window starts itself at logon; a tool beside it starts the window.
TEST(EntryTest, StartAtLogonStartsTheWindowProgram) {
  const std::string self = *tunnel::SelfExecutable();
  EXPECT_EQ(*WindowExecutable(true), self);
  const std::filesystem::path sibling = *WindowExecutable(false);
  EXPECT_EQ(sibling.parent_path(), std::filesystem::path(self).parent_path());
  EXPECT_EQ(sibling.stem(), "qorvsvpn");

  auto fake = std::make_shared<autostart::FakeAutostart>();
  auto set = AutostartSetter("/opt/qorv/qorvsvpn", fake);
  ASSERT_TRUE(set(true));
  EXPECT_TRUE(fake->enabled);
  EXPECT_EQ(fake->executable, "/opt/qorv/qorvsvpn");
  ASSERT_TRUE(set(false));
  EXPECT_FALSE(fake->enabled);

  // Without a program to start, on fails and off still removes the entry.
  auto lost = AutostartSetter("", fake);
  fake->enabled = true;
  auto r = lost(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "autostart_failed");
  ASSERT_TRUE(lost(false));
  EXPECT_FALSE(fake->enabled);
}

// The window and qorvsctl take the same three options; anything else (the
// window's "--autostart", a value that looks like a flag) is not one of them.
TEST(EntryTest, ServiceOptionsPointAtAnotherService) {
  api::Config c = ClientConfig();
  const api::Config built = c;
  struct Case {
    const char* flag;
    const char* value;
    bool taken;
  } cases[] = {
      {"--api-base", "https://10.201.0.2:9000/v1/mobile/", true},
      {"--api-direct", "https://10.201.0.3:9000/v1/mobile/", true},
      {"--ca-file", "/tmp/world/ca.pem", true},
      {"--autostart", "--api-base", false},
      {"--data-dir", "/x", false},
      {"api-base", "https://evil/", false},
  };
  for (const auto& k : cases) EXPECT_EQ(ApplyServiceOption(k.flag, k.value, c), k.taken) << k.flag;
  EXPECT_EQ(c.baseURL, "https://10.201.0.2:9000/v1/mobile/");
  EXPECT_EQ(c.directURL, "https://10.201.0.3:9000/v1/mobile/");
  EXPECT_EQ(c.caFile, "/tmp/world/ca.pem");
  EXPECT_EQ(c.userAgent, built.userAgent) << "only the service's addresses and trust change";
}

}  // namespace
}  // namespace qorv::entry
