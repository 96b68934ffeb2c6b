// Building the View from the Service's fields and the stored settings.
#include <algorithm>
#include <array>

#include "app/service.h"
#include "app/update_rules.h"
#include "app/settings_rules.h"
#include "base/json_record.h"

namespace qorv::app {
namespace {

using json::Value;
using json::Writer;


// Fixed addresses of the service's pages and support channels.
Value Links() {
  return Writer()
      .Put("privacy", "https://qorv.net/privacy")
      .Put("support", "https://t.me/qorv_support")
      .Put("bot", "https://t.me/qorv_bot")
      .Put("email", "support@qorv.net")
      .Put("download", "https://qorv.net/download/windows")
      .Take();
}

SubscriptionRecord ToRecord(const api::Subscription& s) {
  SubscriptionRecord r;
  r.id = s.id;
  r.planName = s.planName;
  r.expiresAt = s.expiresAt;
  r.usedBytes = s.usedBytes;
  r.trafficLimitBytes = s.trafficLimitBytes;
  r.deviceCount = s.deviceCount;
  r.deviceLimit = s.deviceLimit;
  r.grantedVia = s.grantedVia;
  // Left empty when the subscription has no renewal, which makes SubscriptionViewJson leave the
  // key out.
  if (s.renewal) r.renewal = api::ToJson(*s.renewal);
  return r;
}

std::string Profile(const store::Connection& c) {
  // The order decides: with the service rules on, stored domains do not change the profile. Rules
  // off with one domain gives "custom_exclusions", and with none "all_through_vpn".
  if (!c.serviceRulesOff) return "server_rules";
  if (!c.domains.empty()) return "custom_exclusions";
  return "all_through_vpn";
}

}  // namespace

// Runs while View holds mu_. It works on the settings and the tunnel snapshot View has already
// read, so the pending flag is judged against the same settings that are shown beside it.
Value Service::connectionViewLocked(const store::Settings& s, const connection::Snapshot& t) const {
  const store::Connection& c = s.connection;
  const bool live = t.status == connection::Status::kConnecting || t.status == connection::Status::kConnected;
  // The settings fingerprint of a running tunnel is recorded when its core
  // starts; until then nothing can be pending.
  const bool pending = live && !t.settingsHash.empty() && t.settingsHash != currentSettingsHash(s);
  // Settings stored as an "off" flag are turned round here, so a stored false reaches the
  // interface as on. Unset values get their defaults at this point too: 50 and 10 for the fragment
  // numbers, "only" for the split mode. The stored settings are not changed by this.
  return Writer()
      .Put("serviceRules", !c.serviceRulesOff)
      .Put("domains", json::StringList(c.domains))
      .Put("profile", Profile(c))
      .Put("dnsMode", c.dnsMode)
      .Put("customDns", c.customDns)
      .Put("fragment", c.fragment)
      .Put("fragmentLength", c.fragmentLength.value_or(50))
      .Put("fragmentInterval", c.fragmentInterval.value_or(10))
      .Put("noise", c.noise)
      .Put("splitEnabled", c.splitEnabled)
      .Put("splitMode", c.splitMode.empty() ? std::string("only") : c.splitMode)
      .Put("splitApps", json::StringList(c.splitApps))
      .Put("autoConnect", c.autoConnect)
      .Put("connectAtLogon", c.connectAtLogon)
      .Put("killSwitch", c.killSwitch)
      .Put("dnsProtection", !c.dnsLeakOff)
      .Put("restore", !c.noRestore)
      .Put("geoData", ToJson(geo_->GetState()))
      .Put("pending", pending)
      .Take();
}

// Also runs under mu_ in View, but reads just the snapshot it is given, so status, counters and
// progress belong to the same moment.
Value Service::tunnelViewLocked(const connection::Snapshot& t) const {
  TunnelState v;
  v.status = std::string(connection::StatusText(t.status));
  v.stage = std::string(connection::StageText(t.stage));
  v.error = t.error;
  v.pausedUntil = t.pausedUntil;
  // Stays empty without a session. TunnelViewJson then applies a second condition and writes
  // counters only when the status is "connected".
  std::optional<TunnelCounters> live;
  if (t.hasSession) {
    v.since = t.since;
    v.locationName = t.locationName;
    v.transport = t.transport;
    v.isAuto = t.isAuto;
    v.locationCode = t.locationCode;
    v.locationFlag = t.locationFlag;
    live = TunnelCounters{t.counters.rx, t.counters.tx, t.counters.rxRate, t.counters.txRate};
  }
  // Progress needs both a connecting tunnel and at least one recorded stage; otherwise the key
  // does not appear.
  if (t.status == connection::Status::kConnecting && !t.progress.stages.empty()) {
    ProgressRecord p;
    p.isAuto = t.progress.isAuto;
    for (const auto& m : t.progress.stages) p.stages.push_back({m.stage, m.at});
    // Filled by position, so a change to the order of the record's fields must be followed here.
    for (const auto& c : t.progress.candidates) p.candidates.push_back({c.id, c.name, c.code, c.flag, c.check, c.at});
    p.verifyingId = t.progress.verifyingId;
    p.winnerId = t.progress.winnerId;
    v.progress = std::move(p);
  }
  return TunnelViewJson(v, live);
}

Value Service::View() const {
  // The store has its own lock and is read before ours.
  const store::Settings s = store_->Settings();
  const store::User user = store_->User();
  const bool signedIn = store_->SignedIn();
  // One moment for the whole list, so two subscriptions with the same expiry show the same days
  // left.
  const WallTime now = clock_.Now();

  std::string language = s.language;
  // The user's choice comes first, then the language given in the options, then "ru".
  if (language.empty()) language = opts_.Language;
  if (language.empty()) language = "ru";
  std::string email = user.email;
  // An account without an email is shown by its Telegram name: "tester" becomes "@tester".
  if (email.empty() && !user.telegramUsername.empty()) email = "@" + user.telegramUsername;
  // A stored theme outside these three is shown as "dark", and an accent missing from kAccents as
  // the first one there, so the interface gets values from the known sets.
  const std::string theme = (s.theme == "dark" || s.theme == "light" || s.theme == "system") ? s.theme : "dark";
  const std::string accent = std::find(kAccents.begin(), kAccents.end(), s.accent) != kAccents.end()
                                 ? s.accent
                                 : std::string(kAccents[0]);

  // The tunnel has a lock of its own, read before ours.
  const connection::Snapshot tunnel = tunnel_->State();
  // Held until the return, so the revision and the fields written with it describe one state of
  // the Service.
  std::lock_guard lock(mu_);
  Value subscriptions = Value::MakeArray();
  for (const auto& sub : subscriptions_) subscriptions.Push(SubscriptionViewJson(ToRecord(sub), now));
  Value locations = Value::MakeArray();
  for (const auto& loc : locations_) {
    // Looked up with find because View is const and must not add entries; a location not yet
    // measured gets latency 0.
    auto it = latency_.find(loc.id);
    locations.Push(LocationViewJson({loc.id, loc.name, loc.code, loc.flag, loc.supported},
                                    it == latency_.end() ? 0 : it->second));
  }

  Writer w;
  // An empty location choice is sent as "auto", so the interface need not treat a missing choice
  // as a case of its own.
  w.Put("revision", revision_)
      .Put("version", opts_.Version)
      .Put("language", language)
      .Put("devMode", opts_.DevMode)
      .Put("signedIn", signedIn)
      .Put("email", email)
      .Put("loading", loading_)
      .PutOmitEmpty("loadError", loadError_)
      .Put("subscriptions", std::move(subscriptions))
      .Put("subscriptionId", s.subscriptionId)
      .Put("locations", std::move(locations))
      .Put("locationId", s.locationId.empty() ? std::string("auto") : s.locationId)
      .Put("measuringLatency", measuring_)
      .Put("tunnel", tunnelViewLocked(tunnel));
  // Order, notice and update are written only when there is one, so the interface must accept
  // their absence.
  if (order_) w.Put("order", ToJson(*order_));
  w.Put("disclosureAccepted", s.disclosureAccepted)
      .Put("telegramPending", telegram_ != nullptr)
      .Put("telegramAuto", telegram_ != nullptr && telegram_->polling);
  if (notice_) w.Put("notice", ToJson(*notice_));
  w.Put("coreLog", s.coreLog)
      .Put("connection", connectionViewLocked(s, tunnel))
      .Put("logLevel", EffectiveLogLevel(s))
      .Put("logRetentionDays", EffectiveRetention(s))
      .Put("diagnostics", s.diagnostics)
      .Put("theme", theme)
      .Put("amoled", s.amoled)
      .Put("accent", accent)
      .Put("notifications", !s.notificationsOff)
      .Put("links", Links())
      .Put("diagnosticsAsked", s.diagnosticsAsked)
      .Put("speed", ToJson(speed_))
      .Put("onboardingSeen", json::StringList(s.onboardingSeen))
      .Put("firewall", firewallState_);
  // The dismissal is applied here and update_ keeps the full advice, so a hidden recommendation
  // can return in a later View once its week is over, without a new check.
  if (auto shown = ShownUpdate(update_, s.updateDismissed, s.updateDismissedAt, clock_.Now())) {
    w.Put("update", ToJson(*shown));
  }
  return w.Take();
}

}  // namespace qorv::app
