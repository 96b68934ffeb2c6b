// A System whose answers tests set by hand.
#pragma once

#include <map>

#include "sysinfo/sysinfo.h"

namespace qorv::sysinfo {

// The answers are handed back exactly as set: nothing here sorts processes or filters DNS servers,
// so a test that relies on those rules must supply lists that already keep them. There is no lock,
// so set the fields before other threads call in.
class FakeSystem : public System {
 public:
  std::string osVersion = "10.0.22631";
  std::string deviceModel = "Windows PC";
  std::string language = "en";
  std::vector<std::string> dnsServers;
  std::vector<Process> processes;
  // An interface without an entry answers nullopt; std::less<> allows lookup by string_view.
  std::map<std::string, Counters, std::less<>> counters;
  std::optional<Network> network;

  std::string OSVersion() const override { return osVersion; }
  std::string DeviceModel() const override { return deviceModel; }
  std::string Language() const override { return language; }
  std::vector<std::string> DNSServers() const override { return dnsServers; }
  std::vector<Process> Processes() const override { return processes; }
  std::optional<Counters> InterfaceCounters(std::string_view name) const override {
    auto it = counters.find(name);
    if (it == counters.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Network> ActiveNetwork() const override { return network; }
};

}  // namespace qorv::sysinfo
