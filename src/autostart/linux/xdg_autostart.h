// The XDG autostart entry "qorv-vpn.desktop" in the user's configuration
// folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
#pragma once

#include "autostart/autostart.h"

namespace qorv::autostart {

class XdgAutostart : public Autostart {
 public:
  // configHome empty: taken from the environment.
  explicit XdgAutostart(std::filesystem::path configHome = {});
  Result<void> Enable(const std::filesystem::path& executable) override;
  Result<void> Disable() override;
  bool Enabled() override;

  std::filesystem::path EntryPath() const;

 private:
  std::filesystem::path configHome_;
};

}  // namespace qorv::autostart
