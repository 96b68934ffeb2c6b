// System information read from /proc, /sys and the resolver configuration.
// The paths are settable so tests can point them at a fixture tree.
#pragma once

#include <filesystem>
#include <functional>

#include "sysinfo/sysinfo.h"

namespace qorv::sysinfo {

struct LinuxPaths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path resolvConf = "/etc/resolv.conf";
  // systemd-resolved's list of the upstream servers behind its local stub.
  std::filesystem::path resolvedConf = "/run/systemd/resolve/resolv.conf";
  // Reads an environment variable ("" when unset).
  std::function<std::string(const char*)> env;
};

class LinuxSystem : public System {
 public:
  explicit LinuxSystem(LinuxPaths paths = {});
  std::string OSVersion() const override;
  std::string DeviceModel() const override;
  std::string Language() const override;
  std::vector<std::string> DNSServers() const override;
  std::vector<Process> Processes() const override;
  std::optional<Counters> InterfaceCounters(std::string_view name) const override;
  std::optional<Network> ActiveNetwork() const override;

 private:
  LinuxPaths paths_;
};

}  // namespace qorv::sysinfo
