// A Service on a temporary data directory with a fixed clock and a private
// sealing key, for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "app/service.h"
#include "base/crypto.h"
#include "base/fake_clock.h"
#include "store/sealer.h"
#include "sysinfo/fake_sysinfo.h"

namespace qorv::app::testing {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("qorv-app-" + *NewUuidV4());
    sealer_ = std::shared_ptr<store::Sealer>(store::NewKeyFileSealer(root_ / "seal.key", "entropy-under-test-31-bytes-abc"));
  }
  void TearDown() override {
    if (service_) service_->Shutdown(std::chrono::seconds(1));
    service_.reset();
    std::filesystem::remove_all(root_);
  }

  Options BaseOptions() {
    Options o;
    o.Version = "1.1.0";
    o.DataDir = (root_ / "data").string();
    o.clock = &clock_;
    o.sealer = sealer_;
    o.system = system_;
    // Never the public mirror: a signed-in test would start fetching from it.
    o.GeoDataURL = "https://127.0.0.1:9/geodata/";
    return o;
  }

  Service& Make(Options o) {
    if (service_) service_->Shutdown(std::chrono::seconds(1));
    service_.reset();
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    service_ = *s;
    return *service_;
  }
  Service& Make() { return Make(BaseOptions()); }

  CommandResult Call(std::string_view name, std::string_view args = "null") {
    return service_->Dispatch(Token(), name, args);
  }
  // The error code of a failed call, or "" on success.
  std::string CodeOf(std::string_view name, std::string_view args = "null") {
    auto r = Call(name, args);
    return r ? std::string() : userError(r.error()).code;
  }

  std::filesystem::path root_;
  std::shared_ptr<store::Sealer> sealer_;
  std::shared_ptr<sysinfo::FakeSystem> system_ = std::make_shared<sysinfo::FakeSystem>();
  FakeClock clock_{WallTime(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<Service> service_;
};

}  // namespace qorv::app::testing
