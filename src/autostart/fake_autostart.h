// An Autostart that records what it was asked, for the Service's tests.
#pragma once

#include "autostart/autostart.h"

namespace qorv::autostart {

class FakeAutostart : public Autostart {
 public:
  bool enabled = false;
  std::filesystem::path executable;
  bool fail = false;  // every call fails with "autostart_failed"

  Result<void> Enable(const std::filesystem::path& exe) override {
    if (fail) return Fail(codes::kAutostartFailed, "fake failure");
    enabled = true;
    executable = exe;
    return {};
  }
  Result<void> Disable() override {
    if (fail) return Fail(codes::kAutostartFailed, "fake failure");
    enabled = false;
    return {};
  }
  bool Enabled() override { return enabled; }
};

}  // namespace qorv::autostart
