// Facts about the machine: OS version, device model, interface language, DNS
// servers, running processes, interface counters and the network that
// carries the default route.
//
// No operation fails: each answers an empty or default value when the system
// cannot tell. Implementations hold no mutable state; every call is a fresh
// snapshot and may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qorv::sysinfo {

struct Process {
  std::string name;  // the executable's file name
  std::string path;  // full path of the executable; empty when unknown
  bool system = false;  // part of the operating system itself
  friend bool operator==(const Process&, const Process&) = default;
};
// {"name", "path" (omitted when empty), "system"}
json::Value ToJson(const Process& p);

struct Network {
  std::string key;   // tells networks apart: interface id and next hop
  std::string type;  // "wifi", "cellular" or "other"
  friend bool operator==(const Network&, const Network&) = default;
};

struct Counters {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
};

// The program's own tunnel adapter: never the physical network.
inline constexpr std::string_view kOwnAdapter = "Qorv";

class System {
 public:
  virtual ~System() = default;
  virtual std::string OSVersion() const = 0;    // "major.minor.build"
  virtual std::string DeviceModel() const = 0;  // "<OS> · <maker product>" or "<OS> PC"
  virtual std::string Language() const = 0;     // one of the fourteen codes, "en" otherwise
  virtual std::vector<std::string> DNSServers() const = 0;
  virtual std::vector<Process> Processes() const = 0;  // sorted by lower-cased name
  virtual std::optional<Counters> InterfaceCounters(std::string_view name) const = 0;
  virtual std::optional<Network> ActiveNetwork() const = 0;
};

// The machine's own implementation.
std::unique_ptr<System> NewSystem();

// Pieces both backends share; plain functions so they are tested once.

// "Windows · Maker Product" from the firmware's strings; "<os> PC" when they
// are empty or still hold the firmware's "To be filled" placeholder.
std::string DeviceModelFrom(std::string_view os, std::string_view manufacturer, std::string_view product);
// The interface language for a Windows primary language id (low 10 bits of a LANGID).
std::string LanguageFromPrimaryId(unsigned primary);
// The interface language for a POSIX locale name ("ru_RU.UTF-8", "uk", "C").
std::string LanguageFromLocale(std::string_view locale);
// True for 169.254.0.0/16 and fe80::/10, which are useless off their link.
bool IsLinkLocal(std::string_view address);
// Appends address unless it is empty, link-local or already listed.
void AddServer(std::vector<std::string>& servers, std::string address);
// Whether path lies inside folder, compared without regard to ASCII case when
// caseless; a folder "C:\Windows" does not contain "C:\Windowsfoo\x.exe".
bool InFolder(std::string_view path, std::string_view folder, char separator, bool caseless);
// Drops repeats of the same lower-cased name and path, and sorts by lower-cased name.
void SortProcesses(std::vector<Process>& list);

struct Route {
  std::string interfaceName;
  std::uint64_t interfaceId = 0;  // LUID on Windows, ifindex on Linux
  std::uint32_t metric = 0;
  std::string nextHop;  // dotted IPv4
};
// The default route with the lowest metric that does not use our adapter;
// the first of equal metrics wins.
std::optional<Route> PickDefaultRoute(const std::vector<Route>& defaults);
// "%x|%s" of the interface id and the next hop.
std::string NetworkKey(const Route& r);

}  // namespace qorv::sysinfo
