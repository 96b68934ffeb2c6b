// A firewall for tests: remembers what is in force and every call, and can
// be told to refuse the next applies.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error_codes.h"
#include "killswitch/firewall.h"

namespace qorv::killswitch {

class FakeFirewall final : public Firewall {
 public:
  Result<void> Apply(const Rules& rules) override {
    std::lock_guard lock(mu_);
    calls_.push_back("apply");
    if (failing_) return Fail(codes::kKillSwitchFailed, "refused by the test");
    inForce_ = rules;
    return {};
  }
  void Clear() override {
    std::lock_guard lock(mu_);
    calls_.push_back("clear");
    inForce_.reset();
  }

  void SetFailing(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  std::optional<Rules> InForce() const {
    std::lock_guard lock(mu_);
    return inForce_;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  bool failing_ = false;
  std::optional<Rules> inForce_;
  std::vector<std::string> calls_;
};

}  // namespace qorv::killswitch
