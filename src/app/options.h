// Everything the Service needs from the machine, injected by the program
// entry (or a test), so each can be replaced without touching the Service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/config.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/token.h"
#include "coreconf/coreconf.h"
#include "killswitch/firewall.h"
#include "selection/selection.h"
#include "tunnel/engine.h"

namespace qorv::api {
class HttpTransport;
}
namespace qorv::store {
class Sealer;
}
namespace qorv::sysinfo {
class System;
}

namespace qorv::app {

struct Device {
  std::string Model;
  std::string OSVersion;
};

struct Network {
  std::string Key;
  std::string Type;
};

struct Options {
  std::string Version;
  bool DevMode = false;
  std::string DataDir;
  api::Config API;
  std::shared_ptr<tunnel::Engine> Engine;
  std::function<Result<void>(const std::string& url)> OpenURL;
  app::Device Device;
  std::string Language;
  std::function<std::string()> ReadClipboard;
  std::function<std::vector<std::string>()> SystemDNS;
  std::function<app::Network()> ActiveNetwork;
  bool Autostart = false;
  std::function<Result<void>(bool enable)> SetAutostart;
  std::string GeoDataURL;
  // Hosts that the selection plan's probe addresses may name; empty: the
  // hosts this build was configured with.
  std::vector<std::string> ProbeHosts;
  std::shared_ptr<api::HttpTransport> Transport;
  std::function<Result<void>(const std::string& title, const std::string& body)> Notify;
  std::shared_ptr<killswitch::Firewall> Firewall;
  std::function<Result<std::string>(const std::string& fileName, const std::string& bytes)> SaveFile;

  // Seams for tests and other platforms: the time source, the sealer of the
  // store and the system information (the platform's own when empty).
  const Clock* clock = nullptr;
  std::shared_ptr<store::Sealer> sealer;
  std::shared_ptr<sysinfo::System> system;
};

}  // namespace qorv::app
