// Connection settings against a running tunnel: the "pending" flag, restore
// after a loss and connecting by itself at start, on an account of the
// service double with a scripted engine.
#include <gtest/gtest.h>

#include "app/testing/online_fixture.h"
#include "tunnel/fake_engine.h"

namespace qorv::app {
namespace {

class ConnectionSettingsTest : public testing::OnlineFixture {
 protected:
  Options WithEngine(std::shared_ptr<tunnel::FakeEngine> engine) {
    Options o = Online();
    o.Engine = std::move(engine);
    return o;
  }
  // A fresh account, signed in, the disclosure accepted and its first
  // location chosen.
  void ReadyToConnect() {
    SignInWithPassword(NewAccount());
    ASSERT_TRUE(Call("acceptDisclosure"));
    const json::Value v = service_->View();
    ASSERT_GE(v.Find("locations")->Size(), 1u);
    const std::string first = v.Find("locations")->AsArray()[0].Find("id")->AsString();
    ASSERT_TRUE(Call("selectLocation", R"({"id":")" + first + R"("})"));
  }
  bool WaitConnected(const tunnel::FakeEngine& engine, std::size_t starts) {
    return WaitView([&](const json::Value& v) {
      return Status(v) == "connected" && engine.Starts().size() == starts;
    });
  }
  static std::string Status(const json::Value& v) { return v.Find("tunnel")->Find("status")->AsString(); }
  static bool Pending(const json::Value& v) { return v.Find("connection")->Find("pending")->AsBool(); }
  bool Pending() { return Pending(service_->View()); }
  // The View a settings command answered.
  json::Value Answer(std::string_view name, std::string_view args) {
    auto r = Call(name, args);
    EXPECT_TRUE(r && r->has_value()) << name << " " << args;
    return r && r->has_value() ? **r : json::Value::MakeObject();
  }
};

TEST_F(ConnectionSettingsTest, AChangeWhileConnectedIsPendingUntilReconnect) {
  auto engine = std::make_shared<tunnel::FakeEngine>();
  Make(WithEngine(engine));
  ReadyToConnect();
  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitConnected(*engine, 1));
  EXPECT_FALSE(Pending());

  // Switches that only decide when to connect never make a tunnel out of date.
  EXPECT_FALSE(Pending(Answer("setAutoConnect", R"({"enabled":true})")));
  ASSERT_TRUE(service_->Store().UpdateSettings([](store::Settings& s) { s.connection.connectAtLogon = true; }));
  EXPECT_FALSE(Pending());

  const json::Value changed = Answer("setRouting", R"({"serviceRules":false,"domains":["excluded.example"]})");
  EXPECT_TRUE(Pending(changed));
  EXPECT_EQ(Status(changed), "connected");
  EXPECT_EQ(engine->Starts().size(), 1u) << "a settings change alone restarts nothing";
  EXPECT_EQ(engine->Starts()[0].find("excluded.example"), std::string::npos);

  auto restarted = Call("reconnect");
  ASSERT_TRUE(restarted && restarted->has_value());
  EXPECT_FALSE(Pending(**restarted)) << "nothing is pending while the new tunnel starts";
  ASSERT_TRUE(WaitConnected(*engine, 2));
  EXPECT_FALSE(Pending());
  // The new core runs the new settings.
  EXPECT_NE(engine->Starts()[1].find("domain:excluded.example"), std::string::npos);

  // The log level is part of the core's config too.
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"debug"})"));
  EXPECT_TRUE(Pending());
  ASSERT_TRUE(Call("reconnect"));
  ASSERT_TRUE(WaitConnected(*engine, 3));
  EXPECT_FALSE(Pending());

  // With no tunnel nothing is out of date.
  ASSERT_TRUE(Call("disconnect"));
  EXPECT_FALSE(Pending(Answer("setDNS", R"({"mode":"custom","custom":"9.9.9.9"})")));
}

TEST_F(ConnectionSettingsTest, ALostTunnelComesBackOnlyWithRestoreOn) {
  auto engine = std::make_shared<tunnel::FakeEngine>();
  Make(WithEngine(engine));
  service_->Start();  // the engine watcher hears a core end
  ReadyToConnect();
  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitConnected(*engine, 1));

  // Restore on (the default): a new core without a command.
  ASSERT_TRUE(engine->Crash());
  ASSERT_TRUE(WaitConnected(*engine, 2));

  // Restore off: the loss ends in the error, and nothing starts again.
  ASSERT_TRUE(Call("setRestore", R"({"enabled":false})"));
  ASSERT_TRUE(engine->Crash());
  ASSERT_TRUE(WaitView([](const json::Value& v) { return Status(v) == "error"; }));
  const json::Value v = service_->View();
  EXPECT_EQ(v.Find("tunnel")->Find("error")->AsString(), "core_stopped");
  EXPECT_EQ(engine->Starts().size(), 2u);
  EXPECT_EQ(engine->Current(), 0u);
}

TEST_F(ConnectionSettingsTest, TheNextStartConnectsByItselfWhenAsked) {
  auto engine = std::make_shared<tunnel::FakeEngine>();
  Make(WithEngine(engine));
  ReadyToConnect();
  ASSERT_TRUE(Call("setAutoConnect", R"({"enabled":true})"));

  // The program starts again on the same data: it refreshes the account
  // and connects without a command.
  auto again = std::make_shared<tunnel::FakeEngine>();
  Make(WithEngine(again));
  service_->Start();
  ASSERT_TRUE(WaitConnected(*again, 1));

  // Connect-at-logon alone connects a start made by the logon entry.
  ASSERT_TRUE(service_->Store().UpdateSettings([](store::Settings& s) {
    s.connection.autoConnect = false;
    s.connection.connectAtLogon = true;
  }));
  auto atLogon = std::make_shared<tunnel::FakeEngine>();
  Options o = WithEngine(atLogon);
  o.Autostart = true;
  Make(o);
  service_->Start();
  ASSERT_TRUE(WaitConnected(*atLogon, 1));
}

// A refresh with the service's rules on fetches the geo data from the
// double; the core then gets their folder, and the files can only be removed
// once the rules are off, after which the core gets none.
TEST_F(ConnectionSettingsTest, GeoDataFollowTheRefreshAndReachTheCore) {
  auto engine = std::make_shared<tunnel::FakeEngine>();
  Make(WithEngine(engine));
  ReadyToConnect();
  auto geo = [](const json::Value& v) { return *v.Find("connection")->Find("geoData"); };
  ASSERT_TRUE(WaitView([&](const json::Value& v) { return geo(v).Find("installed")->AsBool(); },
                       std::chrono::seconds(30)))
      << geo(service_->View()).Dump();
  const std::string folder = (root_ / "data" / "geodata").string();
  EXPECT_EQ(CodeOf("geoRemove"), "bad_request") << "the service's rules need them";

  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitConnected(*engine, 1));
  EXPECT_NE(engine->Starts()[0].find(folder), std::string::npos) << "the core reads the installed files";
  EXPECT_FALSE(Pending()) << "the folder counts in the settings hash as it did at the start";
  ASSERT_TRUE(Call("disconnect"));

  ASSERT_TRUE(Call("setRouting", R"({"serviceRules":false,"domains":[]})"));
  const json::Value removed = Answer("geoRemove", "null");
  EXPECT_FALSE(geo(removed).Find("installed")->AsBool());
  EXPECT_FALSE(std::filesystem::exists(root_ / "data" / "geodata" / "geoip.dat"));
  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitConnected(*engine, 2));
  EXPECT_EQ(engine->Starts()[1].find(folder), std::string::npos);
}

}  // namespace
}  // namespace qorv::app
