// The kill switch as the page drives it: the commands, the View's firewall
// field and notice, and what the firewall was asked to put in force, through
// a connection that fails (no service address, so every attempt ends in
// "error").
#include <gtest/gtest.h>

#include <thread>

#include "app/testing/service_fixture.h"
#include "killswitch/fake_firewall.h"
#include "tunnel/fake_engine.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;

class FirewallTest : public testing::ServiceFixture {
 protected:
  void MakeWithFirewall() {
    Options o = BaseOptions();
    o.Engine = std::make_shared<tunnel::FakeEngine>();
    o.Firewall = fw_;
    Make(std::move(o));
    ASSERT_TRUE(service_->Store().UpdateSettings([](store::Settings& s) {
      s.disclosureAccepted = true;
      s.subscriptionId = "sub-1";
      s.logLevel = "info";  // applied by each attempt
    }));
    service_->Start();
  }
  std::string Field(const char* key) {
    const json::Value v = service_->View();
    const json::Value* f = v.Find(key);
    return f && f->IsString() ? f->AsString() : std::string();
  }
  std::string Status() { return service_->View().Find("tunnel")->Find("status")->AsString(); }
  std::string Notice() {
    const json::Value v = service_->View();
    const json::Value* n = v.Find("notice");
    return n ? n->Find("error")->AsString() : std::string();
  }
  // The attempt runs on a task of its own; its end shows in the View.
  bool WaitStatus(const std::string& want) {
    for (int i = 0; i < 400; ++i) {
      if (Status() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<killswitch::FakeFirewall> fw_ = std::make_shared<killswitch::FakeFirewall>();
};

TEST_F(FirewallTest, BlockHoldsAfterAFailureUntilReleasedOrReconnected) {
  MakeWithFirewall();
  ASSERT_TRUE(Call("setKillSwitch", R"({"enabled":true})"));
  EXPECT_EQ(Field("firewall"), "") << "nothing wanted, nothing blocked";
  EXPECT_TRUE(fw_->Calls().empty());

  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitStatus("error"));
  EXPECT_EQ(Field("firewall"), "block");
  ASSERT_TRUE(fw_->InForce());
  // Without a tunnel, DNS protection closes port 53 to everyone but us.
  EXPECT_EQ(*fw_->InForce(), (killswitch::Rules{{}, true, true, true}));

  auto released = Call("releaseKillSwitch");
  ASSERT_TRUE(released && released->has_value());
  EXPECT_EQ((*released)->Find("firewall")->AsString(), "");
  EXPECT_FALSE(fw_->InForce());

  // A new connect takes the release back.
  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitStatus("error"));
  EXPECT_EQ(Field("firewall"), "block");

  // DNS protection off: the LAN resolver is reachable again while blocking.
  ASSERT_TRUE(Call("setDNSProtection", R"({"enabled":false})"));
  EXPECT_EQ(*fw_->InForce(), (killswitch::Rules{{}, true, true, false}));
  EXPECT_FALSE(service_->View().Find("connection")->Find("dnsProtection")->AsBool());

  // Turning the kill switch off lifts the block at once.
  auto off = Call("setKillSwitch", R"({"enabled":false})");
  ASSERT_TRUE(off && off->has_value());
  EXPECT_EQ((*off)->Find("firewall")->AsString(), "");
  EXPECT_FALSE((*off)->Find("connection")->Find("killSwitch")->AsBool());
  EXPECT_FALSE(fw_->InForce());
  EXPECT_EQ(Notice(), "");
}

TEST_F(FirewallTest, AFailedSwapNeverLiftsAWorkingBlock) {
  MakeWithFirewall();
  ASSERT_TRUE(Call("setKillSwitch", R"({"enabled":true})"));
  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitStatus("error"));
  const killswitch::Rules blocking = *fw_->InForce();

  // The next rule set is refused: the block in force stays in force, the
  // View keeps showing it, and the user is told.
  fw_->SetFailing(true);
  ASSERT_TRUE(Call("setDNSProtection", R"({"enabled":false})"));
  EXPECT_EQ(*fw_->InForce(), blocking);
  EXPECT_EQ(fw_->Calls().back(), "apply") << "no Clear after a failed apply";
  EXPECT_EQ(Field("firewall"), "block");
  EXPECT_EQ(Notice(), "kill_switch_failed");
  const auto errors = service_->Log().Read(
      tunnellog::Filter{.minimum = tunnellog::Severity::kError, .query = "firewall: refused by the test"});
  EXPECT_FALSE(errors.empty()) << "the failure is logged as an error";

  // The next sync tries again and succeeds.
  fw_->SetFailing(false);
  ASSERT_TRUE(Call("dismissNotice"));
  ASSERT_TRUE(Call("releaseKillSwitch"));
  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitStatus("error"));
  EXPECT_EQ(*fw_->InForce(), (killswitch::Rules{{}, true, true, false}));
  EXPECT_EQ(Notice(), "");
}

TEST_F(FirewallTest, AFirstBlockThatFailsShowsNothingInForce) {
  MakeWithFirewall();
  fw_->SetFailing(true);
  ASSERT_TRUE(Call("setKillSwitch", R"({"enabled":true})"));
  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitStatus("error"));
  EXPECT_EQ(Field("firewall"), "");
  EXPECT_EQ(Notice(), "kill_switch_failed");
  EXPECT_FALSE(fw_->InForce());
  for (const std::string& c : fw_->Calls()) EXPECT_EQ(c, "apply");
}

TEST_F(FirewallTest, WithoutAFirewallTheKillSwitchSaysItFailed) {
  Options o = BaseOptions();
  o.Engine = std::make_shared<tunnel::FakeEngine>();
  Make(std::move(o));
  ASSERT_TRUE(service_->Store().UpdateSettings([](store::Settings& s) {
    s.disclosureAccepted = true;
    s.subscriptionId = "sub-1";
    s.connection.killSwitch = true;
  }));
  service_->Start();
  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitStatus("error"));
  EXPECT_EQ(Notice(), "kill_switch_failed");
  EXPECT_EQ(Field("firewall"), "");
}

TEST_F(FirewallTest, CommandArguments) {
  MakeWithFirewall();
  EXPECT_EQ(CodeOf("setKillSwitch", R"({"enabled":"yes"})"), "bad_request");
  EXPECT_EQ(CodeOf("setDNSProtection", "[1]"), "bad_request");
  EXPECT_FALSE(service_->View().Find("connection")->Find("killSwitch")->AsBool());
  EXPECT_TRUE(fw_->Calls().empty());
}

}  // namespace
}  // namespace qorv::app
