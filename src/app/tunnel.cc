// The Service's side of the tunnel: the commands that start and stop it, the
// preparation of an attempt's core config, and the hooks the connection
// controller calls back (firewall, notifications, error records).
#include <algorithm>
#include <cstdio>
#include <exception>

#include "api/netx.h"
#include "api/records.h"
#include "app/service.h"
#include "app/settings_rules.h"
#include "base/crypto.h"
#include "base/error_codes.h"
#include "base/fs.h"
#include "l10n/l10n.h"
#include "store/records.h"

namespace qorv::app {
namespace {

constexpr auto kConfigFetch = std::chrono::seconds(45);
constexpr auto kLookup = std::chrono::seconds(5);
constexpr std::int64_t kSpeedPayload = 5'000'000;

}  // namespace

coreconf::Settings tunnelSettings(const store::Connection& c) {
  coreconf::Settings s;
  s.serviceRules = !c.serviceRulesOff;
  s.domains = c.domains;
  s.dnsMode = c.dnsMode;
  s.customDns = c.customDns;
  s.fragment = c.fragment;
  s.fragmentLength = c.fragmentLength.value_or(50);
  s.fragmentInterval = c.fragmentInterval.value_or(10);
  s.noise = c.noise;
  s.splitEnabled = c.splitEnabled;
  s.splitMode = c.splitMode.empty() ? std::string("only") : c.splitMode;
  s.splitApps = c.splitApps;
  return s;
}

std::string settingsHash(const std::string& assetsDir, const std::string& logLevel, const store::Connection& c) {
  // Switches that only decide when to connect never make a running tunnel
  // out of date.
  store::Connection copy = c;
  copy.autoConnect = false;
  copy.connectAtLogon = false;
  json::Value v = json::Value::MakeObject();
  v.Append("C", store::ToJson(copy));
  v.Append("Assets", assetsDir);
  v.Append("Log", logLevel);
  const Sha256Digest d = Sha256(v.Dump());
  return HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

void Service::makeTunnel() {
  connection::Deps d;
  d.engine = opts_.Engine.get();
  d.clock = &clock_;
  d.lifetime = lifetimeToken_;
  d.spawn = [this](std::function<void()> fn) { return spawn(std::move(fn)); };
  d.prepare = [this](const Token& t, std::uint64_t gen, bool recovery, connection::Launch& launch) {
    return establish(t, gen, recovery, launch);
  };
  d.tick = [this](std::uint64_t session, const connection::Prepared& p) { return autoTick(session, p); };
  d.checkSession = [this](const Token& t, std::uint64_t session, const connection::Prepared& p) {
    return checkSession(t, session, p);
  };
  d.rememberFailedNode = [this](const std::string& node) { plans_->SetFailedNode(node); };
  d.codeOf = [](const Error& e) { return userError(e).code; };
  d.changed = [this] { changed(); };
  d.syncFirewall = [this] { syncFirewall(); };
  d.resetKillRelease = [this] { resetKillRelease(); };
  d.stopSpeedTest = [this] { cancelSpeedTest(); };
  d.recordError = [this](const std::string& code) { recordError(code); };
  d.refreshAccount = [this](const std::string&) { startRefresh(); };
  d.notifyLost = [this] { notifyLost(); };
  d.notifyRestored = [this](WallTime lostAt, const std::string& name) { notifyRestored(lostAt, name); };
  d.connectAfterPause = [this] { (void)connect(); };
  d.restoreOff = [this] { return store_->Settings().connection.noRestore; };
  d.log = [this](bool warning, const std::string& text) {
    log_->Write(warning ? tunnellog::Severity::kWarning : tunnellog::Severity::kDebug, tunnellog::kSourceNetwork,
                text);
  };
  tunnel_ = std::make_shared<connection::Controller>(std::move(d));
}

Result<void> Service::connect() {
  const store::Settings s = store_->Settings();
  if (!s.disclosureAccepted) return std::unexpected(MakeUserError(codes::kDisclosureRequired));
  if (s.subscriptionId.empty()) return std::unexpected(MakeUserError(codes::kNoSubscription));
  if (!opts_.Engine) return std::unexpected(MakeUserError(codes::kCoreStartFailed, "no tunnel engine"));
  tunnel_->Connect();
  return {};
}

void Service::disconnect() { tunnel_->Disconnect(); }

Result<void> Service::restartTunnel() {
  tunnel_->StopForRestart();
  auto r = connect();
  // A refused connect must not leave the tunnel wanted: the kill switch
  // would block while the page shows "disconnected".
  if (!r) tunnel_->Disconnect();
  return r;
}

Result<void> Service::reconnect() {
  const auto status = tunnel_->State().status;
  if (status != connection::Status::kConnected && status != connection::Status::kConnecting) return {};
  return restartTunnel();
}

Result<void> Service::pause(std::int64_t minutes) {
  if (minutes < 1 || minutes > 1440) return std::unexpected(MakeUserError(codes::kBadRequest));
  if (tunnel_->Pause(clock_.Now() + std::chrono::minutes(minutes))) changed();
  return {};
}

void Service::cancelPause() { tunnel_->CancelPause(); }

std::pair<coreconf::PrepareOptions, std::string> Service::tunnelOptions(const store::Settings& s) {
  coreconf::PrepareOptions o;
  o.settings = tunnelSettings(s.connection);
  if (o.settings.dnsMode == "system") {
    o.settings.systemDns = opts_.SystemDNS ? opts_.SystemDNS() : system_->DNSServers();
  }
  // The folder set here must be the one currentSettingsHash takes, or a
  // fresh tunnel would show its own settings as pending.
  o.settings.geoDataDir = geoAssetsDir(s.connection);
  const std::string level = EffectiveLogLevel(s);
  o.logLevel = level;
  if (!level.empty()) {
    const fs::Path logs = fs::Path(opts_.DataDir) / "logs";
    if (fs::MakeDirs(logs)) {
      o.errorLog = (logs / "core.log").string();
      o.accessLog = (logs / "access.log").string();
    }
  }
  return {std::move(o), currentSettingsHash(s)};
}

std::map<std::string, std::vector<std::string>> Service::resolveHosts(const Token& token,
                                                                      const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::string>> out;
  auto resolver = api::netx::CurrentResolver();
  for (const std::string& name : names) {
    if (token.Cancelled()) break;
    CancelSource limit = CancelSource::WithTimeout(token, kLookup);
    auto addrs = resolver->LookupHost(limit.GetToken(), name);
    if (!addrs || addrs->empty()) continue;
    std::sort(addrs->begin(), addrs->end());
    out[name] = std::move(*addrs);
  }
  return out;
}

Result<coreconf::Probe> Service::newProbe() {
  auto port = api::netx::FreeLoopbackPort();
  if (!port) return std::unexpected(MakeUserError(codes::kCoreStartFailed, "no free probe port"));
  auto user = RandomBytes(8);
  auto pass = RandomBytes(16);
  // The random source failing is a fault of the machine, not a state the
  // tunnel can recover from.
  if (!user || !pass) std::terminate();
  coreconf::Probe p{*port, HexLower(*user), HexLower(*pass)};
  log_->AddSecret(p.password);
  return p;
}

Result<connection::Prepared> Service::establish(const Token& token, std::uint64_t gen, bool recovery,
                                                connection::Launch& launch) {
  const store::Settings s = store_->Settings();
  applyLogLevel(s);
  const std::string location = LocationOrAuto(s.locationId);
  if (location == "auto" && opts_.Engine) {
    bool legacy = false;
    auto chosen = establishAuto(token, gen, recovery, launch, s, legacy);
    // Without a plan the configuration's own "auto" location stands in.
    if (!legacy) return chosen;
  }
  CancelSource fetchLimit = CancelSource::WithTimeout(token, kConfigFetch);
  auto config = fetchConfig(fetchLimit.GetToken(), s.subscriptionId, location);
  if (!config) return std::unexpected(config.error());
  auto picked = api::PickLocation(&*config, location);
  if (!picked) return std::unexpected(MakeUserError(codes::kNoLocation));
  const auto hosts = resolveHosts(token, coreconf::NodeHostsOf(picked->coreConfig));
  auto probe = newProbe();
  if (!probe) return std::unexpected(probe.error());
  auto [options, hash] = tunnelOptions(s);
  options.probe = *probe;
  options.hosts = hosts;
  auto built = coreconf::Prepare(picked->coreConfig, options);
  if (!built) return std::unexpected(MakeUserError(codes::kIncompatibleConfig, built.error().Text()));
  // The node's credentials and the probe's account are in the config the
  // core may quote in its logs; from now on every log line masks them.
  for (std::string& secret : coreconf::SecretsOf(built->json)) log_->AddSecret(std::move(secret));
  // The core about to start appends to its two files; they are cut here, not
  // while it holds them.
  log_->CapCoreLogs();
  for (const std::string& w : built->warnings) {
    log_->Write(tunnellog::Severity::kWarning, tunnellog::kSourceNetwork, "core config: " + w);
  }
  connection::Prepared out;
  out.config = std::move(built->json);
  out.probe = *probe;
  out.dns = built->dns;
  out.locationName = picked->name;
  out.transport = built->transportSummary;
  out.settingsHash = hash;
  return out;
}

void Service::recordError(const std::string& code) {
  if (code.empty()) return;
  log_->Write(tunnellog::Severity::kError, tunnellog::kSourceNetwork, "tunnel error: " + code);
  reportError(code);
}

void Service::notifyLost() {
  const store::Settings s = store_->Settings();
  if (s.notificationsOff || !opts_.Notify) return;
  const std::string lang = language();
  const char* body = s.connection.killSwitch ? "notify.lostBlocked" : "notify.lostBody";
  (void)opts_.Notify(l10n::T(lang, "notify.lostTitle"), l10n::T(lang, body));
}

void Service::notifyRestored(WallTime lostAt, const std::string& locationName) {
  // A short hiccup is not worth a notification.
  if (lostAt == WallTime{} || clock_.Now() - lostAt < std::chrono::seconds(15)) return;
  const store::Settings s = store_->Settings();
  if (s.notificationsOff || !opts_.Notify) return;
  const std::string lang = language();
  (void)opts_.Notify(l10n::T(lang, "notify.restoredTitle"),
                     l10n::T(lang, "notify.restoredBody", {"location", locationName}));
}

CommandResult Service::startSpeedTest() {
  const connection::Snapshot t = tunnel_->State();
  if (t.status != connection::Status::kConnected || !t.hasSession) {
    return std::unexpected(MakeUserError(codes::kNotConnected));
  }
  std::shared_ptr<CancelSource> cancel;
  {
    std::lock_guard lock(mu_);
    if (speedCancel_) return View();
    cancel = std::make_shared<CancelSource>(lifetimeToken_);
    speedCancel_ = cancel;
    speed_ = SpeedState{.running = true, .location = t.locationName};
  }
  changed();
  const coreconf::Probe probe = t.probe;
  const std::string location = t.locationName;
  spawn([this, cancel, probe, location] {
    const Token token = cancel->GetToken();
    const SteadyTime began = clock_.Steady();
    SteadyTime lastPush{};
    auto progress = [&](std::int64_t received) {
      const SteadyTime now = clock_.Steady();
      if (lastPush != SteadyTime{} && now - lastPush < std::chrono::milliseconds(200)) return;
      lastPush = now;
      const double secs = std::chrono::duration<double>(now - began).count();
      {
        std::lock_guard lock(mu_);
        if (speedCancel_ != cancel) return;
        speed_.progress = std::min(1.0, static_cast<double>(received) / kSpeedPayload);
        speed_.mbps = secs > 0 ? static_cast<double>(received) * 8 / secs / 1e6 : 0;
      }
      changed();
    };
    auto result = opts_.Engine->SpeedTest(token, probe, progress);
    {
      std::lock_guard lock(mu_);
      if (speedCancel_ == cancel) speedCancel_.reset();
      speed_ = SpeedState{.location = location, .done = true};
      if (result) {
        speed_.mbps = result->Mbps();
        speed_.pingMs = result->PingMs;
      } else {
        speed_.error = token.Cancelled() ? codes::kSpeedTestInterrupted : codes::kSpeedTestFailed;
      }
    }
    if (result) {
      char line[96];
      std::snprintf(line, sizeof line, "speed test: %.1f Mbit/s, ping %lld ms", result->Mbps(),
                    static_cast<long long>(result->PingMs));
      log_->Write(tunnellog::Severity::kInfo, tunnellog::kSourceNetwork, line);
    } else {
      log_->Write(tunnellog::Severity::kWarning, tunnellog::kSourceNetwork, "speed test: " + result.error().Text());
    }
    changed();
  });
  return View();
}

void Service::cancelSpeedTest() {
  std::shared_ptr<CancelSource> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = speedCancel_;
  }
  if (cancel) cancel->Cancel();
}

}  // namespace qorv::app
