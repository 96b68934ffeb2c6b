// What the program's entry points share: the values fixed at build time, the
// data directory rule, and the service client configuration made of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <functional>
#include <memory>

#include "api/config.h"
#include "app/options.h"
#include "tunnel/tunnel.h"

namespace qorv::sysinfo {
class System;
}
namespace qorv::autostart {
class Autostart;
}

namespace qorv::entry {

struct BuildValues {
  std::string version;
  std::string build;
  std::string baseURL;
  std::string directURL;
};

// This build's values.
const BuildValues& ThisBuild();

// The build text as a number: digits only, anything else (or nothing, or a
// value too large for 64 bits) gives 0.
std::int64_t ParseBuildNumber(std::string_view text);

// The data directory: $QORVS_DATA_DIR when set and not empty; otherwise
// "QorvsVPN" in the user's configuration folder (as root: root's own, from
// the password database, never the caller's HOME); failing that,
// /var/lib/qorvsvpn. Never a shared temporary folder. Nothing is created
// here; the store refuses a folder another user could change.
std::string DataDir();

// The service client configuration of this build.
api::Config ClientConfig(const BuildValues& build = ThisBuild());

// The options that point a client at another account service (a test, demo
// or staging one) instead of this build's: "--api-base URL", "--api-direct
// URL" and "--ca-file PEM" (extra trusted certificates for that service and
// its probes). True when flag is one of them; value is then stored in config.
bool ApplyServiceOption(std::string_view flag, const std::string& value, api::Config& config);

// The tunnel engine for a client of the service that config names: it
// starts the lean core (see tunnel::CoreExecutable), probes that service's
// primary base address with the same trust as the client (config's CA file),
// and runs the speed test against that service's "speedtest" endpoint. The
// window and the headless client both make theirs here, so a client pointed
// at a test or staging service never probes the built-in one.
std::shared_ptr<tunnel::ProcessEngine> NewEngine(const api::Config& config);

// The Service's options as every start of the program shares them: version,
// data directory, client configuration, the engine, the device and the
// interface language (from system, the machine's own when null). Every other
// field is left empty for the caller.
app::Options BaseOptions(std::shared_ptr<tunnel::Engine> engine, const sysinfo::System* system = nullptr);

// While the kill switch holds, the program's own look-ups cannot use the
// system's resolver (another process, whose queries the block stops): they
// go from this process, with its mark, to the DNS servers of the system's
// adapters as the machine names them at each look-up. Called once by the
// entry points that hold the firewall.
void InstallOwnResolver();

// The start-at-logon switch (Options::SetAutostart) for the window program
// at `executable`: on creates or replaces the entry that starts it with
// "--autostart", off removes it. backend null: the platform's own entry.
// Calls are serialised by the Service; the setter holds no other state.
std::function<Result<void>(bool enable)> AutostartSetter(std::string executable,
                                                          std::shared_ptr<autostart::Autostart> backend = nullptr);

// The window program: the running program when it is the window itself
// (`self` true), else the one beside the running program.
Result<std::string> WindowExecutable(bool self);

}  // namespace qorv::entry
