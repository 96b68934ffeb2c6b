// A Service signed in against the service double over HTTPS, for tests of
// what needs the account service: accounts, configurations, the tunnel.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/testing/double_process.h"
#include "app/testing/service_fixture.h"

namespace qorv::app::testing {

using api::testing::DoubleProcess;
using namespace std::chrono_literals;

class OnlineFixture : public ServiceFixture {
 protected:
  static void SetUpTestSuite() {
    // Orders turn paid at the first question after checkout: the follower's
    // pace is the test clock's, so the double must not wait on real time.
    auto d = DoubleProcess::Start({"--order-pay-delay", "0", "--resend-after", "30"});
    ASSERT_TRUE(d) << d.error().Text();
    double_ = std::move(*d);
  }
  static void TearDownTestSuite() { double_.reset(); }

  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_TRUE(double_);
    // Configurations from the double are valid for a day from the real now.
    clock_.SetWall(SystemClock().Now());
    ASSERT_TRUE(double_->Control("DELETE", "faults"));
  }
  void TearDown() override {
    if (double_) (void)double_->Control("DELETE", "faults");
    ServiceFixture::TearDown();
  }

  Options Online(const std::string& dir = "data") {
    Options o = BaseOptions();
    o.DataDir = (root_ / dir).string();
    o.API.baseURL = double_->BaseURL();
    o.API.caFile = double_->CaFile();
    o.GeoDataURL = "https://127.0.0.1:" + std::to_string(double_->Port()) + "/geodata/";
    o.API.platform = "windows";
    o.API.appVersion = "1.1.0";
    o.Device = {"Test PC", "10.0.19045"};
    o.OpenURL = [this](const std::string& url) -> Result<void> {
      std::lock_guard lock(openedMu_);
      opened_.push_back(url);
      return {};
    };
    o.Notify = [this](const std::string& title, const std::string&) -> Result<void> {
      notified_ += title.empty() ? 0 : 1;
      return {};
    };
    return o;
  }
  Service& MakeOnline(const std::string& dir = "data") { return Make(Online(dir)); }

  // Waits until `sleepers` threads sleep on the test clock (the Service's
  // followers), then moves it by d.
  void AdvanceWhenAsleep(std::size_t sleepers, std::chrono::nanoseconds d) {
    ASSERT_TRUE(clock_.WaitForSleepers(sleepers)) << clock_.Sleepers() << " asleep";
    clock_.Advance(d);
  }

  // A fresh account on the double with one subscription; gives its e-mail.
  std::string NewAccount(const std::string& password = "pw-Secret-1", json::Value extra = json::Value::MakeObject()) {
    const std::string email = "u" + NewUuidV4()->substr(0, 8) + "@example.com";
    extra.Set("email", email);
    extra.Set("password", password);
    auto made = double_->Control("POST", "accounts", extra);
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    return email;
  }

  // Waits (at most `limit`) until pred holds on the current View.
  bool WaitView(const std::function<bool(const json::Value&)>& pred, std::chrono::milliseconds limit = 8s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(service_->View())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred(service_->View());
  }
  static bool Loaded(const json::Value& v) {
    return v.Find("signedIn")->AsBool() && !v.Find("loading")->AsBool() && v.Find("subscriptions")->Size() > 0 &&
           v.Find("locations")->Size() > 0;
  }
  void SignInWithPassword(const std::string& email) {
    ASSERT_TRUE(Call("passwordLogin", R"({"email":")" + email + R"(","password":"pw-Secret-1"})"));
    ASSERT_TRUE(WaitView(Loaded));
  }
  std::string AppLog() {
    std::ifstream in(root_ / "data" / "logs" / "app.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline std::unique_ptr<DoubleProcess> double_;
  std::mutex openedMu_;
  std::vector<std::string> opened_;
  std::atomic<int> notified_{0};
};

}  // namespace qorv::app::testing
