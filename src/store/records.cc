/*
 * Turns the state-file records into JSON trees and back. Encoding works from the outside in: the
 * Persisted overload calls those for the user and the settings, and the settings call the one for
 * the connection. Decoding mirrors this through ReadNested, and each decoder fills a fresh record
 * that it hands out after Finish reports no failure, so one bad field deep inside fails the whole
 * decode. Key names are spelled out once per direction, so a renamed or added key must be changed
 * in both.
 */
#include "store/records.h"

#include "base/json_record.h"
#include "base/time_text.h"

namespace qorv::store {
namespace {

using json::Reader;
using json::Value;
using json::Writer;

// A missing key gives the same zero time the record fields start with, while a value that is not a
// string or does not parse is an error that names the key. For example, "access_expires_at":
// "yesterday" passes the string check and fails in ParseRfc3339.
Result<WallTime> ReadTime(Reader& r, std::string_view key) {
  const Value* v = r.Raw(key);
  if (v == nullptr) return WallTime{};
  if (!v->IsString()) return Fail(codes::kBadJsonType, "\"" + std::string(key) + "\": expected a time");
  auto t = ParseRfc3339(v->AsString());
  if (!t) return Fail(Error::Wrap("\"" + std::string(key) + "\"", t.error()));
  return *t;
}

// Nested records: a failure inside names the outer key too.
template <class T, class F>
void ReadNested(Reader& r, std::string_view key, T& out, F decode) {
  const Value* v = r.Raw(key);
  // A missing nested record is no failure; out keeps the defaults it was built with.
  if (v == nullptr) return;
  auto got = decode(*v);
  if (!got) {
    // The failure is recorded in the reader instead of returned, so the caller's final Finish is
    // what reports it.
    r.Failed(Error::Wrap("\"" + std::string(key) + "\"", got.error()));
    return;
  }
  // Assigned after a full decode, so out is never left half filled.
  out = std::move(*got);
}

}  // namespace

// Empty fields are still written, apart from telegram_username, which is left out. An empty user
// therefore gives five keys.
Value ToJson(const User& u) {
  return Writer()
      .Put("id", u.id)
      .Put("email", u.email)
      .Put("email_verified", u.emailVerified)
      .PutOmitEmpty("telegram_username", u.telegramUsername)
      .Put("display_name", u.displayName)
      .Put("ui_language", u.uiLanguage)
      .Take();
}

// Each field is left out at its default, so a default Connection encodes as {} and the decoder
// must take every missing key as that default.
Value ToJson(const Connection& c) {
  Writer w;
  w.PutOmitEmpty("service_rules_off", c.serviceRulesOff)
      .PutOmitEmpty("domains", c.domains)
      .PutOmitEmpty("dns_mode", c.dnsMode)
      .PutOmitEmpty("custom_dns", c.customDns)
      .PutOmitEmpty("fragment", c.fragment);
  // Absent and 0 are different values here: absent means the default.
  if (c.fragmentLength) w.Put("fragment_length", *c.fragmentLength);
  // Put and not PutOmitEmpty, which would drop a stored 0 and turn it into "unset" on the next
  // read.
  if (c.fragmentInterval) w.Put("fragment_interval", *c.fragmentInterval);
  w.PutOmitEmpty("noise", c.noise)
      .PutOmitEmpty("split_enabled", c.splitEnabled)
      .PutOmitEmpty("split_mode", c.splitMode)
      .PutOmitEmpty("split_apps", c.splitApps)
      .PutOmitEmpty("auto_connect", c.autoConnect)
      .PutOmitEmpty("connect_at_logon", c.connectAtLogon)
      .PutOmitEmpty("kill_switch", c.killSwitch)
      .PutOmitEmpty("dns_leak_off", c.dnsLeakOff)
      .PutOmitEmpty("no_restore", c.noRestore);
  return w.Take();
}

// The connection and update_dismissed_at are written even when nothing is set; an unset time
// appears as 0001-01-01T00:00:00Z.
Value ToJson(const Settings& s) {
  Writer w;
  w.PutOmitEmpty("language", s.language)
      .PutOmitEmpty("subscription_id", s.subscriptionId)
      .PutOmitEmpty("location_id", s.locationId)
      .PutOmitEmpty("core_log", s.coreLog)
      .PutOmitEmpty("disclosure_accepted", s.disclosureAccepted)
      .Put("connection", ToJson(s.connection))
      .PutOmitEmpty("log_level", s.logLevel)
      .PutOmitEmpty("log_retention_days", static_cast<std::int64_t>(s.logRetentionDays))
      .PutOmitEmpty("diagnostics", s.diagnostics)
      .PutOmitEmpty("diagnostics_asked", s.diagnosticsAsked)
      .PutOmitEmpty("update_dismissed", s.updateDismissed)
      .Put("update_dismissed_at", FormatLocalNano(s.updateDismissedAt))
      .PutOmitEmpty("theme", s.theme)
      .PutOmitEmpty("amoled", s.amoled)
      .PutOmitEmpty("accent", s.accent)
      .PutOmitEmpty("notifications_off", s.notificationsOff)
      .PutOmitEmpty("onboarding_seen", s.onboardingSeen);
  // An empty table leaves the key out, in line with the omitted fields above.
  if (!s.expiryNotified.empty()) {
    Value table = Value::MakeObject();
    for (const auto& [k, v] : s.expiryNotified) table.Append(k, v);
    w.Put("expiry_notified", std::move(table));
  }
  return w.Take();
}

// The token fields go out exactly as they are held, so they must already be sealed by the time
// this runs.
Value ToJson(const Persisted& p) {
  return Writer()
      .Put("installation_id", p.installationId)
      .Put("user", ToJson(p.user))
      .PutOmitEmpty("access_token", p.accessToken)
      .PutOmitEmpty("refresh_token", p.refreshToken)
      .Put("access_expires_at", FormatLocalNano(p.accessExpiresAt))
      .Put("settings", ToJson(p.settings))
      .Take();
}

Result<User> UserFromJson(const Value& v) {
  User u;
  Reader r(v);
  r.Field("id", u.id)
      .Field("email", u.email)
      .Field("email_verified", u.emailVerified)
      .Field("telegram_username", u.telegramUsername)
      .Field("display_name", u.displayName)
      .Field("ui_language", u.uiLanguage);
  // One check covers the whole chain above, as the reader carries a failure from any Field call to
  // this point.
  if (auto ok = r.Finish(); !ok) return Fail(ok.error());
  return u;
}

// For the two optional integers a missing key leaves the optional empty, while a stored 0 comes
// back as a set 0.
Result<Connection> ConnectionFromJson(const Value& v) {
  Connection c;
  Reader r(v);
  r.Field("service_rules_off", c.serviceRulesOff)
      .Field("domains", c.domains)
      .Field("dns_mode", c.dnsMode)
      .Field("custom_dns", c.customDns)
      .Field("fragment", c.fragment)
      .Field("fragment_length", c.fragmentLength)
      .Field("fragment_interval", c.fragmentInterval)
      .Field("noise", c.noise)
      .Field("split_enabled", c.splitEnabled)
      .Field("split_mode", c.splitMode)
      .Field("split_apps", c.splitApps)
      .Field("auto_connect", c.autoConnect)
      .Field("connect_at_logon", c.connectAtLogon)
      .Field("kill_switch", c.killSwitch)
      .Field("dns_leak_off", c.dnsLeakOff)
      .Field("no_restore", c.noRestore);
  if (auto ok = r.Finish(); !ok) return Fail(ok.error());
  return c;
}

Result<Settings> SettingsFromJson(const Value& v) {
  Settings s;
  Reader r(v);
  r.Field("language", s.language)
      .Field("subscription_id", s.subscriptionId)
      .Field("location_id", s.locationId)
      .Field("core_log", s.coreLog)
      .Field("disclosure_accepted", s.disclosureAccepted);
  // Interrupts the chain because ReadNested is a free function working on the same reader.
  ReadNested(r, "connection", s.connection, ConnectionFromJson);
  r.Field("log_level", s.logLevel)
      .Field("log_retention_days", s.logRetentionDays)
      .Field("diagnostics", s.diagnostics)
      .Field("diagnostics_asked", s.diagnosticsAsked)
      .Field("update_dismissed", s.updateDismissed);
  // The time is read while no earlier field has failed, so its error does not come on top of an
  // earlier one.
  if (r.Ok()) {
    auto t = ReadTime(r, "update_dismissed_at");
    if (t) s.updateDismissedAt = *t;
    else r.Failed(t.error());
  }
  r.Field("theme", s.theme)
      .Field("amoled", s.amoled)
      .Field("accent", s.accent)
      .Field("notifications_off", s.notificationsOff)
      .Field("onboarding_seen", s.onboardingSeen)
      .Field("expiry_notified", s.expiryNotified);
  if (auto ok = r.Finish(); !ok) return Fail(ok.error());
  return s;
}

// Missing keys leave defaults, so even a file without an installation ID decodes; Store::Open then
// makes one.
Result<Persisted> PersistedFromJson(const Value& v) {
  Persisted p;
  Reader r(v);
  r.Field("installation_id", p.installationId);
  ReadNested(r, "user", p.user, UserFromJson);
  r.Field("access_token", p.accessToken).Field("refresh_token", p.refreshToken);
  if (r.Ok()) {
    auto t = ReadTime(r, "access_expires_at");
    if (t) p.accessExpiresAt = *t;
    else r.Failed(t.error());
  }
  ReadNested(r, "settings", p.settings, SettingsFromJson);
  if (auto ok = r.Finish(); !ok) return Fail(ok.error());
  return p;
}

}  // namespace qorv::store
