/*
 * Supplies the settings and objects that the program's starts have in common. BaseOptions ties
 * most of it together: it takes the build values, the data directory and the client configuration,
 * and adds the engine and the facts about the machine. Options that redirect the client change an
 * api::Config through ApplyServiceOption, so they must be applied before NewEngine copies the
 * addresses out of it.
 */
#include "entry/entry.h"

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "autostart/autostart.h"
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "api/own_resolver.h"
#include "sysinfo/sysinfo.h"
#include "tunnel/child_process.h"

namespace qorv::entry {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from null, so an unset variable becomes empty and callers
  // cannot tell the two apart.
  return v ? std::string(v) : std::string();
}

// The per-user configuration folder, as each platform defines it.
std::string UserConfigDir() {
#ifdef _WIN32
  return Env("APPDATA");
#else
  const passwd* pw = ::getpwuid(::geteuid());
  // Relative or missing home paths are dropped here, as they are for the two variables below.
  const std::string ownHome = pw && pw->pw_dir && pw->pw_dir[0] == '/' ? pw->pw_dir : "";
  // As root, XDG_CONFIG_HOME and HOME may still be the invoking user's (sudo
  // keeps them), and root must not keep its state where that user can write.
  if (::geteuid() != 0) {
    const std::string xdg = Env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    const std::string home = Env("HOME");
    if (!home.empty() && home.front() == '/') return (std::filesystem::path(home) / ".config").string();
  }
  if (!ownHome.empty()) return (std::filesystem::path(ownHome) / ".config").string();
  return {};
#endif
}

}  // namespace

const BuildValues& ThisBuild() {
  static const BuildValues values{QORV_VERSION, QORV_BUILD, QORV_API_BASE, QORV_API_DIRECT};
  return values;
}

std::int64_t ParseBuildNumber(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    // Tests for overflow before multiplying. At 922337203685477580 a next digit of 7 still fits,
    // while 8 lowers the limit to ...579 and gives 0.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

std::string DataDir() {
  // The override is used as it stands, with no folder name added.
  if (std::string env = Env("QORVS_DATA_DIR"); !env.empty()) return env;
  if (std::string config = UserConfigDir(); !config.empty()) {
    return (std::filesystem::path(config) / "QorvsVPN").string();
  }
#ifdef _WIN32
  return {};
#else
  // Never a shared temporary folder, which another user could have made first.
  return "/var/lib/qorvsvpn";
#endif
}

api::Config ClientConfig(const BuildValues& build) {
  api::Config c;
  c.baseURL = build.baseURL;
  c.directURL = build.directURL;
  c.platform = "windows";
  c.appVersion = build.version;
  c.appBuild = ParseBuildNumber(build.build);
  c.userAgent = "QorvsVPN-Windows/" + build.version;
  return c;
}

bool ApplyServiceOption(std::string_view flag, const std::string& value, api::Config& config) {
  if (flag == "--api-base") {
    config.baseURL = value;
  } else if (flag == "--api-direct") {
    config.directURL = value;
  } else if (flag == "--ca-file") {
    config.caFile = value;
  } else {
    return false;
  }
  return true;
}

std::shared_ptr<tunnel::ProcessEngine> NewEngine(const api::Config& config) {
  auto engine = std::make_shared<tunnel::ProcessEngine>();
  engine->ProbeURL = config.baseURL;
  // Without a CA file ProbeTLS stays unset, which leaves the probe on the system's trust.
  if (!config.caFile.empty()) engine->ProbeTLS = selection::TlsConfig{config.caFile};
  // No separator is added, so the base address has to end in a slash.
  engine->SpeedURL = config.baseURL + "speedtest";
  return engine;
}

app::Options BaseOptions(std::shared_ptr<tunnel::Engine> engine, const sysinfo::System* system) {
  // Owns the fallback system until the function returns, which covers the reads through the raw
  // pointer below.
  std::unique_ptr<sysinfo::System> own;
  if (system == nullptr) {
    own = sysinfo::NewSystem();
    system = own.get();
  }
  app::Options o;
  o.Version = ThisBuild().version;
  o.DataDir = DataDir();
  o.API = ClientConfig();
  o.Engine = std::move(engine);
  o.Device = app::Device{system->DeviceModel(), system->OSVersion()};
  o.Language = system->Language();
  return o;
}

void InstallOwnResolver() {
  std::shared_ptr<const sysinfo::System> system = sysinfo::NewSystem();
  // The lambda holds a shared reference, so the system object lives as long as the resolver keeps
  // the callback.
  api::netx::SetInProcessResolver(api::netx::NewInProcessResolver([system] { return system->DNSServers(); }));
}

std::function<Result<void>(bool)> AutostartSetter(std::string executable,
                                                  std::shared_ptr<autostart::Autostart> backend) {
  std::shared_ptr<autostart::Autostart> entry = backend ? std::move(backend) : autostart::NewAutostart();
  // The entry is shared because a std::function must be copyable; copies of the setter act on the
  // same backend.
  return [entry, executable = std::move(executable)](bool enable) -> Result<void> {
    // Handled before the executable is checked, so the entry can be removed even when the window
    // program was not found.
    if (!enable) return entry->Disable();
    if (executable.empty()) return Fail(codes::kAutostartFailed, "the window program was not found");
    return entry->Enable(executable);
  };
}

Result<std::string> WindowExecutable(bool self) {
  auto own = tunnel::SelfExecutable();
  // A failure to find the running program is passed on unchanged, whichever program was asked for.
  if (!own || self) return own;
#ifdef _WIN32
  constexpr const char* kWindow = "qorvsvpn.exe";
#else
  constexpr const char* kWindow = "qorvsvpn";
#endif
  // An installation keeps the programs in one folder; the entry's backend
  // checks that the file is there and that no other user can replace it.
  return (std::filesystem::path(*own).parent_path() / kWindow).string();
}

}  // namespace qorv::entry
