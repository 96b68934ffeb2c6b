#include "killswitch/wfp_firewall.h"

namespace qorv::killswitch::wfp {

WfpFirewall::WfpFirewall(std::unique_ptr<Platform> platform) : platform_(std::move(platform)) {}

WfpFirewall::~WfpFirewall() { Clear(); }

Result<void> WfpFirewall::fill(Platform::Session s, const Rules& rules) {
  if (auto r = platform_->Begin(s); !r) return r;
  auto steps = [&]() -> Result<void> {
    if (auto r = platform_->AddBase(s); !r) return r;
    // The adapter is looked up at every swap: the core brings it up after the
    // blocking rules are in force and may bring up a new one on reconnect.
    for (const Filter& f : Filters(rules, platform_->TunnelLuid())) {
      if (auto r = platform_->AddFilter(s, f); !r) return r;
    }
    return platform_->Commit(s);
  };
  auto r = steps();
  if (!r) platform_->Abort(s);
  return r;
}

Result<void> WfpFirewall::Apply(const Rules& rules) {
  std::lock_guard lock(mu_);
  auto s = platform_->Open();
  if (!s) return Fail(s.error());
  if (auto r = fill(*s, rules); !r) {
    platform_->Close(*s);
    return r;
  }
  // The new rules are in force before the old ones go.
  if (current_ != 0) platform_->Close(current_);
  current_ = *s;
  return {};
}

void WfpFirewall::Clear() {
  std::lock_guard lock(mu_);
  if (current_ == 0) return;
  platform_->Close(current_);
  current_ = 0;
}

bool WfpFirewall::Active() {
  std::lock_guard lock(mu_);
  return current_ != 0;
}

}  // namespace qorv::killswitch::wfp
