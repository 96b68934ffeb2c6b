// The connection screen's settings: each command checks its input, changes
// the stored connection record in one settings update and shows the result
// in the View. A failed check changes nothing; a failed save is returned,
// but the View is pushed anyway so the page shows what is really stored.
#include <algorithm>
#include <cctype>
#include <set>

#include "app/service.h"
#include "app/settings_rules.h"
#include "base/error_codes.h"
#include "coreconf/coreconf.h"

namespace qorv::app {
namespace {

// An application entry longer than any path the system allows is noise,
// not a program to match.
constexpr std::size_t kMaxAppEntry = 1024;

std::string Trim(std::string_view s) {
  const auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string Service::currentSettingsHash(const store::Settings& s) const {
  // The same inputs a tunnel is built from (tunnelOptions).
  return settingsHash(geoAssetsDir(s.connection), EffectiveLogLevel(s), s.connection);
}

Result<void> Service::updateConnection(const std::function<void(store::Connection&)>& change) {
  auto saved = store_->UpdateSettings([&](store::Settings& s) { change(s.connection); });
  changed();
  return saved;
}

Result<void> Service::setRouting(bool serviceRules, const std::vector<std::string>& domains) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& entry : domains) {
    const std::string trimmed = Trim(entry);
    if (trimmed.empty()) continue;
    std::string normal = coreconf::NormalizeDomain(trimmed);
    if (normal.empty()) return std::unexpected(MakeUserError(codes::kInvalidRoutingDomain, trimmed));
    if (seen.insert(normal).second) kept.push_back(std::move(normal));
  }
  auto saved = updateConnection([&](store::Connection& c) {
    c.serviceRulesOff = !serviceRules;
    c.domains = std::move(kept);
  });
  if (serviceRules) maybeDownloadGeoData();
  return saved;
}

Result<void> Service::setDNS(const std::string& mode, const std::string& custom) {
  if (mode == "" || mode == "system") {
    // The custom server the page holds is kept as typed, for when the user
    // turns the custom mode on again; it is normalised then.
    return updateConnection([&](store::Connection& c) {
      c.dnsMode = mode;
      c.customDns = custom;
    });
  }
  if (mode != "custom") return std::unexpected(MakeUserError(codes::kBadRequest));
  std::string normal = coreconf::NormalizeDNSServer(custom);
  if (normal.empty()) return std::unexpected(MakeUserError(codes::kInvalidCustomDnsServer));
  return updateConnection([&](store::Connection& c) {
    c.dnsMode = "custom";
    c.customDns = std::move(normal);
  });
}

Result<void> Service::setAdvanced(bool fragment, std::int64_t length, std::int64_t interval, bool noise) {
  if (length < 1 || length > 1500) return std::unexpected(MakeUserError(codes::kInvalidFragmentLength));
  if (interval < 0 || interval > 1000) return std::unexpected(MakeUserError(codes::kInvalidFragmentInterval));
  return updateConnection([&](store::Connection& c) {
    c.fragment = fragment;
    c.fragmentLength = static_cast<int>(length);
    c.fragmentInterval = static_cast<int>(interval);
    c.noise = noise;
  });
}

Result<void> Service::setSplit(bool enabled, const std::string& mode, const std::vector<std::string>& apps) {
  if (mode != "only" && mode != "exclude") return std::unexpected(MakeUserError(codes::kBadRequest));
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& entry : apps) {
    std::string trimmed = Trim(entry);
    if (trimmed.empty() || trimmed.size() > kMaxAppEntry) continue;
    if (!seen.insert(Lower(trimmed)).second) continue;
    kept.push_back(std::move(trimmed));
  }
  if (enabled && kept.empty()) return std::unexpected(MakeUserError(codes::kAppSplitEmpty));
  return updateConnection([&](store::Connection& c) {
    c.splitEnabled = enabled;
    c.splitMode = mode;
    c.splitApps = std::move(kept);
  });
}

Result<void> Service::autostartSetter(bool enabled) {
  if (!opts_.SetAutostart) {
    return Fail(codes::kAutostartFailed, "this program has no start-at-logon entry to change");
  }
  return opts_.SetAutostart(enabled);
}

Result<void> Service::setConnectAtLogon(bool enabled) {
  Result<void> saved;
  {
    // The entry and the setting change together: two switches in quick
    // succession must not leave an entry behind a setting that says off.
    std::lock_guard lock(autostartMu_);
    if (auto r = autostartSetter(enabled); !r) {
      // The system's wording is for the log; the page gets the code.
      log_->Write(tunnellog::Severity::kError, tunnellog::kSourceNetwork, "autostart: " + r.error().Text());
      return std::unexpected(MakeUserError(codes::kAutostartFailed));
    }
    saved = store_->UpdateSettings([&](store::Settings& s) { s.connection.connectAtLogon = enabled; });
  }
  changed();
  return saved;
}

Result<void> Service::resetConnection() {
  auto saved = store_->UpdateSettings([](store::Settings& s) {
    store::Connection fresh;
    fresh.connectAtLogon = s.connection.connectAtLogon;
    fresh.killSwitch = s.connection.killSwitch;
    fresh.dnsLeakOff = s.connection.dnsLeakOff;
    s.connection = std::move(fresh);
    s.logLevel.clear();
    s.logRetentionDays = 0;
    s.coreLog = false;
  });
  // The log's own level follows the level the settings now show.
  applyLogLevel(store_->Settings());
  changed();
  return saved;
}

void Service::reregisterAutostart() {
  std::lock_guard lock(autostartMu_);
  // Read under the lock: a switch turned off meanwhile is not undone.
  if (!store_->Settings().connection.connectAtLogon) return;
  if (auto r = autostartSetter(true); !r) {
    log_->Write(tunnellog::Severity::kWarning, tunnellog::kSourceNetwork, "autostart: " + r.error().Text());
  }
}

}  // namespace qorv::app
