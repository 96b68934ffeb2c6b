/*
 * Converts the service's records between JSON values and structs, and picks a usable location from
 * a tunnel configuration. A decoder opens a Reader on its value, reads the fields by key, and ends
 * in Done, which yields either the record or the Reader's error. Nested records and lists go
 * through ObjectField and ListField, which call another decoder and put the field's key before its
 * error. The ToJson overloads go the other way with a Writer, and each chooses per field whether
 * an empty value is written, sent as null or left out. Nothing is kept between calls.
 */
#include "api/records.h"

#include <string_view>

#include "base/json_record.h"

namespace qorv::api {
namespace {

using json::Reader;
using json::Value;
using json::Writer;

// Reports through the Reader instead of returning, so the caller's Done picks the error up. Key
// "score" and want "a number" give: "score": expected a number.
void TypeFail(Reader& r, std::string_view key, const char* want) {
  r.Failed(Error(codes::kBadJsonType, "\"" + std::string(key) + "\": expected " + want));
}

// Decodes a list element by element. A missing key leaves `out` as it was, and so does a failure,
// because the elements gather in a local list that replaces `out` only when all have decoded.
template <class T, class F>
void ListField(Reader& r, std::string_view key, std::vector<T>& out, F decode) {
  const Value* m = r.Raw(key);
  if (m == nullptr) return;
  if (!m->IsArray()) return TypeFail(r, key, "a list");
  std::vector<T> list;
  list.reserve(m->Size());
  for (const Value& e : m->AsArray()) {
    auto item = decode(e);
    // The first bad element ends the list and is reported under the list's key, so one broken
    // entry in "locations" makes the whole configuration fail to decode.
    if (!item) return r.Failed(Error::Wrap("\"" + std::string(key) + "\"", item.error()));
    list.push_back(std::move(*item));
  }
  out = std::move(list);
}

// The single-record counterpart of ListField. A missing key is no error and leaves `out` at its
// default, so a caller that must know whether the record was there has to ask r.Raw itself.
template <class T, class F>
void ObjectField(Reader& r, std::string_view key, T& out, F decode) {
  const Value* m = r.Raw(key);
  if (m == nullptr) return;
  auto item = decode(*m);
  if (!item) return r.Failed(Error::Wrap("\"" + std::string(key) + "\"", item.error()));
  out = std::move(*item);
}

// Keeps a missing number apart from zero: without the key `out` stays empty, while a 0 in the JSON
// is stored as 0. A value that does not convert to a 64-bit integer is an error, not an absence.
void OptionalInt(Reader& r, std::string_view key, std::optional<std::int64_t>& out) {
  const Value* m = r.Raw(key);
  if (m == nullptr) return;
  if (auto i = m->AsInt64()) out = *i;
  else TypeFail(r, key, "an integer");
}

void OptionalBool(Reader& r, std::string_view key, std::optional<bool>& out) {
  const Value* m = r.Raw(key);
  if (m == nullptr) return;
  if (m->IsBool()) out = m->AsBool();
  else TypeFail(r, key, "a boolean");
}

void OptionalString(Reader& r, std::string_view key, std::optional<std::string>& out) {
  const Value* m = r.Raw(key);
  if (m == nullptr) return;
  if (m->IsString()) out = m->AsString();
  else TypeFail(r, key, "a string");
}

// Two checks for two messages: a value of another type is "expected a number", while a number that
// AsDouble cannot give is "expected a finite number".
void DoubleField(Reader& r, std::string_view key, double& out) {
  const Value* m = r.Raw(key);
  if (m == nullptr) return;
  if (!m->IsNumber()) return TypeFail(r, key, "a number");
  if (auto d = m->AsDouble()) out = *d;
  else TypeFail(r, key, "a finite number");
}

// The last step of each decoder. Decoders do not stop at a bad field, so this is where a failure
// surfaces; returning the struct without Done would pass a half-filled record off as good.
template <class T>
Result<T> Done(const Reader& r, T value) {
  if (auto ok = r.Finish(); !ok) return std::unexpected(ok.error());
  return value;
}

// Writes an array even for no items, so an empty vector becomes [] and not null. The ToJson
// overload is chosen by the element type, so a new record type needs its own before it can be
// listed.
template <class T>
Value List(const std::vector<T>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(ToJson(i));
  return Value(std::move(a));
}

// Reads the fields that Location and ConfigLocation have in common; DecodeConfigLocation passes
// its larger record as a Location and adds "core_config" itself. Keep the keys in step with
// WriteLocation.
void ReadLocation(Reader& r, Location& l) {
  r.Field("id", l.id).Field("name", l.name).Field("code", l.code).Field("flag", l.flag);
  r.Field("supported", l.supported).Field("premium_only", l.premiumOnly);
}

void WriteLocation(Writer& w, const Location& l) {
  w.Put("id", l.id).Put("name", l.name).PutOmitEmpty("code", l.code).PutOmitEmpty("flag", l.flag);
  w.Put("supported", l.supported).Put("premium_only", l.premiumOnly);
}

// An empty string is blank too, since the search then finds nothing and returns npos.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

// Returns copies in the configuration's order, which PickLocation relies on when it falls back to
// the first one. A null configuration gives an empty list.
std::vector<ConfigLocation> SupportedConfigLocations(const TunnelConfig* config) {
  std::vector<ConfigLocation> out;
  if (config == nullptr) return out;
  for (const auto& l : config->locations) {
    // The flag alone is not enough: an entry marked supported whose core configuration is empty or
    // only white space is left out.
    if (l.supported && !Blank(l.coreConfig)) out.push_back(l);
  }
  return out;
}

// Looks only among the usable locations. With "de", "auto" and "nl" usable, both "" and "auto"
// give the "auto" entry, "nl" gives "nl", and "fr" gives nothing.
std::optional<ConfigLocation> PickLocation(const TunnelConfig* config, const std::string& locationId) {
  auto supported = SupportedConfigLocations(config);
  if (locationId.empty() || locationId == "auto") {
    for (const auto& l : supported) {
      if (l.id == "auto") return l;
    }
    // There is no usable "auto" entry, either because none was sent or because it was filtered out
    // above, so the first usable location takes its place.
    if (!supported.empty()) return supported.front();
    return std::nullopt;
  }
  // An explicit choice has no fallback: if that location is gone or unusable, the caller gets
  // nothing rather than a different location.
  for (const auto& l : supported) {
    if (l.id == locationId) return l;
  }
  return std::nullopt;
}

// A candidate that does not say counts as supported; only an explicit false rules it out. This is
// why the field is optional in the record.
bool IsSupported(const AutoCandidateDTO& candidate) { return candidate.supported.value_or(true); }

Result<User> DecodeUser(const Value& v) {
  Reader r(v);
  User u;
  r.Field("id", u.id).Field("email", u.email).Field("email_verified", u.emailVerified);
  r.Field("telegram_username", u.telegramUsername).Field("display_name", u.displayName);
  r.Field("ui_language", u.uiLanguage);
  return Done(r, std::move(u));
}

Result<Session> DecodeSession(const Value& v) {
  Reader r(v);
  Session s;
  r.Field("access_token", s.accessToken).Field("refresh_token", s.refreshToken).Field("expires_in", s.expiresIn);
  // A fault inside the user record fails the whole session, and its error carries the "user" key.
  ObjectField(r, "user", s.user, DecodeUser);
  return Done(r, std::move(s));
}

Result<EmailCodeChallenge> DecodeEmailCodeChallenge(const Value& v) {
  Reader r(v);
  EmailCodeChallenge c;
  r.Field("challenge_id", c.challengeId).Field("expires_in", c.expiresIn).Field("resend_after", c.resendAfter);
  return Done(r, std::move(c));
}

Result<OIDCStart> DecodeOIDCStart(const Value& v) {
  Reader r(v);
  OIDCStart s;
  r.Field("authorization_url", s.authorizationUrl).Field("transaction_id", s.transactionId);
  r.Field("poll_token", s.pollToken);
  return Done(r, std::move(s));
}

Result<TVPairing> DecodeTVPairing(const Value& v) {
  Reader r(v);
  TVPairing p;
  r.Field("user_code", p.userCode).Field("device_model", p.deviceModel).Field("expires_in", p.expiresIn);
  return Done(r, std::move(p));
}

Result<Device> DecodeDevice(const Value& v) {
  Reader r(v);
  Device d;
  r.Field("id", d.id).Field("device_model", d.deviceModel).Field("device_os", d.deviceOs);
  r.Field("os_version", d.osVersion).Field("last_seen_at", d.lastSeenAt).Field("is_current", d.isCurrent);
  return Done(r, std::move(d));
}

Result<VersionPolicy> DecodeVersionPolicy(const Value& v) {
  Reader r(v);
  VersionPolicy p;
  r.Field("platform", p.platform).Field("min_supported", p.minSupported).Field("recommended", p.recommended);
  return Done(r, std::move(p));
}

Result<Renewal> DecodeRenewal(const Value& v) {
  Reader r(v);
  Renewal n;
  r.Field("enabled", n.enabled).Field("source", n.source).Field("reversible", n.reversible);
  r.Field("next_charge_at", n.nextChargeAt).Field("amount_minor", n.amountMinor).Field("currency", n.currency);
  r.Field("shortfall_minor", n.shortfallMinor).Field("balance_minor", n.balanceMinor);
  return Done(r, std::move(n));
}

Result<Subscription> DecodeSubscription(const Value& v) {
  Reader r(v);
  Subscription s;
  r.Field("subscription_id", s.id).Field("plan_name", s.planName).Field("plan_code", s.planCode);
  r.Field("expires_at", s.expiresAt).Field("used_bytes", s.usedBytes);
  r.Field("plan_traffic_limit_bytes", s.trafficLimitBytes).Field("device_count", s.deviceCount);
  r.Field("plan_device_limit", s.deviceLimit).Field("auto_renew", s.autoRenew).Field("granted_via", s.grantedVia);
  // The presence test comes first because ObjectField treats a missing key as success: without the
  // test, every subscription would get a default Renewal instead of none. If decoding fails, the
  // default assigned here goes no further, as Done returns the error.
  if (r.Raw("renewal") != nullptr) {
    Renewal n;
    ObjectField(r, "renewal", n, DecodeRenewal);
    s.renewal = n;
  }
  return Done(r, std::move(s));
}

Result<Location> DecodeLocation(const Value& v) {
  Reader r(v);
  Location l;
  ReadLocation(r, l);
  return Done(r, std::move(l));
}

Result<ConfigLocation> DecodeConfigLocation(const Value& v) {
  Reader r(v);
  ConfigLocation l;
  // Fills the Location part of the record, so a field added to ReadLocation reaches both kinds of
  // location.
  ReadLocation(r, l);
  r.Field("core_config", l.coreConfig);
  return Done(r, std::move(l));
}

Result<TunnelConfig> DecodeTunnelConfig(const Value& v) {
  Reader r(v);
  TunnelConfig c;
  r.Field("schema_version", c.schemaVersion).Field("revision", c.revision).Field("valid_until", c.validUntil);
  r.Field("routing_profile", c.routingProfile);
  ListField(r, "locations", c.locations, DecodeConfigLocation);
  return Done(r, std::move(c));
}

Result<AutoCandidateDTO> DecodeAutoCandidate(const Value& v) {
  Reader r(v);
  AutoCandidateDTO c;
  r.Field("id", c.id).Field("name", c.name).Field("code", c.code).Field("flag", c.flag);
  // Stored as sent, missing included; IsSupported turns the three states into yes or no. ToJson
  // writes a missing one as null, so the difference is not lost.
  OptionalBool(r, "supported", c.supported);
  r.Field("core_config", c.coreConfig);
  DoubleField(r, "score", c.score);
  return Done(r, std::move(c));
}

Result<AutoCandidatesResponse> DecodeAutoCandidatesResponse(const Value& v) {
  Reader r(v);
  AutoCandidatesResponse a;
  r.Field("schema_version", a.schemaVersion).Field("enabled", a.enabled).Field("revision", a.revision);
  r.Field("valid_until", a.validUntil);
  // The nested object has its own Reader and its own Done, so its faults come back as the result
  // of this lambda and ObjectField adds the "subscription" key to them.
  ObjectField(r, "subscription", a.subscription, [](const Value& s) -> Result<AutoSubscriptionRef> {
    Reader sr(s);
    AutoSubscriptionRef ref;
    sr.Field("id", ref.id);
    OptionalString(sr, "expires_at", ref.expiresAt);
    return Done(sr, std::move(ref));
  });
  r.Field("routing_profile", a.routingProfile).Field("probe_urls", a.probeUrls);
  ListField(r, "candidates", a.candidates, DecodeAutoCandidate);
  return Done(r, std::move(a));
}

Result<Plan> DecodePlan(const Value& v) {
  Reader r(v);
  Plan p;
  r.Field("id", p.id).Field("code", p.code).Field("name", p.name).Field("description", p.description);
  r.Field("price_minor", p.priceMinor).Field("currency", p.currency);
  r.Field("duration_minutes", p.durationMinutes).Field("duration_days", p.durationDays);
  // Both limits stay empty when the plan names none, so code that uses them must tell "no limit
  // given" from a limit of 0.
  OptionalInt(r, "traffic_limit_bytes", p.trafficLimitBytes);
  OptionalInt(r, "device_limit", p.deviceLimit);
  return Done(r, std::move(p));
}

Result<PaymentMethod> DecodePaymentMethod(const Value& v) {
  Reader r(v);
  PaymentMethod m;
  r.Field("code", m.code).Field("title", m.title).Field("title_en", m.titleEn);
  r.Field("amount_minor", m.amountMinor).Field("currency", m.currency);
  return Done(r, std::move(m));
}

Result<Order> DecodeOrder(const Value& v) {
  Reader r(v);
  Order o;
  r.Field("order_id", o.orderId).Field("status", o.status).Field("payment_url", o.paymentUrl);
  r.Field("status_token", o.statusToken).Field("return_url", o.returnUrl);
  return Done(r, std::move(o));
}

Result<OrderStatus> DecodeOrderStatus(const Value& v) {
  Reader r(v);
  OrderStatus s;
  r.Field("order_id", s.orderId).Field("status", s.status).Field("updated_at", s.updatedAt);
  r.Field("subscription_ready", s.subscriptionReady);
  return Done(r, std::move(s));
}

Result<OrderRecord> DecodeOrderRecord(const Value& v) {
  Reader r(v);
  OrderRecord o;
  r.Field("order_id", o.orderId).Field("kind", o.kind).Field("status", o.status).Field("plan_name", o.planName);
  r.Field("amount_minor", o.amountMinor).Field("currency", o.currency);
  r.Field("payment_system", o.paymentSystem).Field("provider_order_id", o.providerOrderId);
  r.Field("provider_status", o.providerStatus).Field("failure_reason", o.failureReason);
  r.Field("created_at", o.createdAt).Field("paid_at", o.paidAt).Field("access_until", o.accessUntil);
  return Done(r, std::move(o));
}

Result<AutoDiagnosticEvent> DecodeAutoDiagnosticEvent(const Value& v) {
  Reader r(v);
  AutoDiagnosticEvent e;
  r.Field("event_id", e.eventId).Field("attempt_id", e.attemptId).Field("occurred_at", e.occurredAt);
  r.Field("app_version", e.appVersion).Field("core_version", e.coreVersion);
  r.Field("algorithm_version", e.algorithmVersion).Field("network_type", e.networkType);
  r.Field("duration_ms", e.durationMs).Field("outcome", e.outcome).Field("attempts_count", e.attemptsCount);
  // Each candidate is read by a Reader of its own. A bad one discards the whole list and fails the
  // event.
  ListField(r, "candidates", e.candidates, [](const Value& c) -> Result<AutoDiagnosticCandidate> {
    Reader cr(c);
    AutoDiagnosticCandidate d;
    cr.Field("location_id", d.locationId).Field("stage", d.stage).Field("code", d.code);
    cr.Field("upload_bytes", d.uploadBytes).Field("download_bytes", d.downloadBytes);
    cr.Field("duration_ms", d.durationMs).Field("phase", d.phase);
    return Done(cr, std::move(d));
  });
  // An absent key and an empty string stay distinct here, and ToJson keeps them so: it omits the
  // key only for the absent case.
  OptionalString(r, "selected_location_id", e.selectedLocationId);
  r.Field("cache_hit", e.cacheHit);
  // Tested for presence first, as with a subscription's renewal, so that an event without a
  // recovery keeps the field empty instead of holding a default record.
  if (r.Raw("recovery") != nullptr) {
    AutoDiagnosticRecovery rec;
    ObjectField(r, "recovery", rec, [](const Value& x) -> Result<AutoDiagnosticRecovery> {
      Reader xr(x);
      AutoDiagnosticRecovery out;
      xr.Field("attempted", out.attempted).Field("outcome", out.outcome).Field("duration_ms", out.durationMs);
      return Done(xr, std::move(out));
    });
    e.recovery = rec;
  }
  r.Field("probe_traffic_bytes", e.probeTrafficBytes);
  return Done(r, std::move(e));
}

namespace {
// Local to this file and not a ToJson overload; the session writer calls it by name.
Value UserJson(const User& u) {
  Writer w;
  w.Put("id", u.id).Put("email", u.email).Put("email_verified", u.emailVerified);
  w.PutOmitEmpty("telegram_username", u.telegramUsername).Put("display_name", u.displayName);
  w.Put("ui_language", u.uiLanguage);
  return w.Take();
}
}  // namespace

// The inverse of DecodeSession: the keys must match it exactly, or a session written here would
// not read back whole. Both tokens are written as they are.
Value ToJson(const Session& s) {
  Writer w;
  w.Put("access_token", s.accessToken).Put("refresh_token", s.refreshToken).Put("expires_in", s.expiresIn);
  w.Put("user", UserJson(s.user));
  return w.Take();
}

Value ToJson(const Device& d) {
  Writer w;
  w.Put("id", d.id).Put("device_model", d.deviceModel).Put("device_os", d.deviceOs).Put("os_version", d.osVersion);
  w.PutOmitEmpty("last_seen_at", d.lastSeenAt).Put("is_current", d.isCurrent);
  return w.Take();
}

Value ToJson(const VersionPolicy& p) {
  Writer w;
  w.Put("platform", p.platform).PutOmitEmpty("min_supported", p.minSupported);
  w.PutOmitEmpty("recommended", p.recommended);
  return w.Take();
}

Value ToJson(const Renewal& r) {
  Writer w;
  w.Put("enabled", r.enabled).Put("source", r.source).Put("reversible", r.reversible);
  w.PutOmitEmpty("next_charge_at", r.nextChargeAt).Put("amount_minor", r.amountMinor).Put("currency", r.currency);
  w.Put("shortfall_minor", r.shortfallMinor).Put("balance_minor", r.balanceMinor);
  return w.Take();
}

Value ToJson(const Subscription& s) {
  Writer w;
  w.Put("subscription_id", s.id).Put("plan_name", s.planName).Put("plan_code", s.planCode);
  w.PutOmitEmpty("expires_at", s.expiresAt).Put("used_bytes", s.usedBytes);
  w.Put("plan_traffic_limit_bytes", s.trafficLimitBytes).Put("device_count", s.deviceCount);
  w.Put("plan_device_limit", s.deviceLimit).Put("auto_renew", s.autoRenew).Put("granted_via", s.grantedVia);
  // Without a renewal the key is still written, as null. An event's "recovery" differs: there the
  // key is left out.
  w.Put("renewal", s.renewal ? ToJson(*s.renewal) : Value());
  return w.Take();
}

Value ToJson(const Location& l) {
  Writer w;
  WriteLocation(w, l);
  return w.Take();
}

// The separate overload matters for TunnelConfig's list: its elements are ConfigLocation, so they
// resolve to this one. The Location overload would accept them as well but drop "core_config".
Value ToJson(const ConfigLocation& l) {
  Writer w;
  WriteLocation(w, l);
  w.Put("core_config", l.coreConfig);
  return w.Take();
}

Value ToJson(const TunnelConfig& c) {
  Writer w;
  w.Put("schema_version", c.schemaVersion).Put("revision", c.revision).Put("valid_until", c.validUntil);
  // A configuration without locations sends an empty array here, unlike the event's "candidates",
  // which turn to null when empty.
  w.Put("routing_profile", c.routingProfile).Put("locations", List(c.locations));
  return w.Take();
}

Value ToJson(const AutoCandidateDTO& c) {
  Writer w;
  // "code" and "flag" are written even when empty, whereas WriteLocation leaves them out for an
  // ordinary location.
  w.Put("id", c.id).Put("name", c.name).Put("code", c.code).Put("flag", c.flag);
  w.Put("supported", c.supported ? Value(*c.supported) : Value());
  w.Put("core_config", c.coreConfig).Put("score", c.score);
  return w.Take();
}

Value ToJson(const AutoCandidatesResponse& r) {
  Writer w;
  w.Put("schema_version", r.schemaVersion).Put("enabled", r.enabled).Put("revision", r.revision);
  w.Put("valid_until", r.validUntil);
  // The subscription reference has no ToJson of its own, so a second Writer builds it in place.
  // Its "expires_at" is null when unknown.
  Writer s;
  s.Put("id", r.subscription.id).Put("expires_at", r.subscription.expiresAt ? Value(*r.subscription.expiresAt) : Value());
  w.Put("subscription", s.Take()).Put("routing_profile", r.routingProfile);
  w.Put("probe_urls", json::StringList(r.probeUrls)).Put("candidates", List(r.candidates));
  return w.Take();
}

Value ToJson(const Plan& p) {
  Writer w;
  w.Put("id", p.id).Put("code", p.code).Put("name", p.name).PutOmitEmpty("description", p.description);
  w.Put("price_minor", p.priceMinor).Put("currency", p.currency);
  w.Put("duration_minutes", p.durationMinutes).Put("duration_days", p.durationDays);
  // A missing limit is sent as null, never as 0, which would read as a real limit of zero.
  w.Put("traffic_limit_bytes", p.trafficLimitBytes ? Value(*p.trafficLimitBytes) : Value());
  w.Put("device_limit", p.deviceLimit ? Value(*p.deviceLimit) : Value());
  return w.Take();
}

Value ToJson(const PaymentMethod& m) {
  Writer w;
  w.Put("code", m.code).Put("title", m.title).PutOmitEmpty("title_en", m.titleEn);
  w.Put("amount_minor", m.amountMinor).Put("currency", m.currency);
  return w.Take();
}

Value ToJson(const Order& o) {
  Writer w;
  w.Put("order_id", o.orderId).Put("status", o.status).Put("payment_url", o.paymentUrl);
  w.Put("status_token", o.statusToken).Put("return_url", o.returnUrl);
  return w.Take();
}

Value ToJson(const OrderStatus& s) {
  Writer w;
  w.Put("order_id", s.orderId).Put("status", s.status).PutOmitEmpty("updated_at", s.updatedAt);
  w.Put("subscription_ready", s.subscriptionReady);
  return w.Take();
}

Value ToJson(const OrderRecord& r) {
  Writer w;
  // From here on, the text fields that may have nothing to tell yet, such as the payment time of
  // an unpaid order, are left out when empty, while the amount and currency are always present.
  w.Put("order_id", r.orderId).Put("kind", r.kind).Put("status", r.status).PutOmitEmpty("plan_name", r.planName);
  w.Put("amount_minor", r.amountMinor).Put("currency", r.currency);
  w.PutOmitEmpty("payment_system", r.paymentSystem).PutOmitEmpty("provider_order_id", r.providerOrderId);
  w.PutOmitEmpty("provider_status", r.providerStatus).PutOmitEmpty("failure_reason", r.failureReason);
  w.PutOmitEmpty("created_at", r.createdAt).PutOmitEmpty("paid_at", r.paidAt);
  w.PutOmitEmpty("access_until", r.accessUntil);
  return w.Take();
}

Value ToJson(const AutoDiagnosticCandidate& c) {
  Writer w;
  w.Put("location_id", c.locationId).Put("stage", c.stage).Put("code", c.code);
  w.Put("upload_bytes", c.uploadBytes).Put("download_bytes", c.downloadBytes).Put("duration_ms", c.durationMs);
  // "phase" is the one field of a candidate that disappears when empty; the counters are written
  // even at 0.
  w.PutOmitEmpty("phase", c.phase);
  return w.Take();
}

Value ToJson(const AutoDiagnosticRecovery& r) {
  Writer w;
  w.Put("attempted", r.attempted).Put("outcome", r.outcome).Put("duration_ms", r.durationMs);
  return w.Take();
}

Value ToJson(const AutoDiagnosticEvent& e) {
  Writer w;
  w.Put("event_id", e.eventId).Put("attempt_id", e.attemptId).Put("occurred_at", e.occurredAt);
  w.Put("app_version", e.appVersion).Put("core_version", e.coreVersion);
  w.Put("algorithm_version", e.algorithmVersion).Put("network_type", e.networkType);
  w.Put("duration_ms", e.durationMs).Put("outcome", e.outcome).Put("attempts_count", e.attemptsCount);
  // A list that was never filled goes out as null, as the service expects.
  w.Put("candidates", e.candidates.empty() ? Value() : List(e.candidates));
  // Tests whether a location is set, not whether its text is empty, so a chosen but empty id is
  // still written.
  if (e.selectedLocationId) w.Put("selected_location_id", *e.selectedLocationId);
  w.Put("cache_hit", e.cacheHit);
  if (e.recovery) w.Put("recovery", ToJson(*e.recovery));
  w.Put("probe_traffic_bytes", e.probeTrafficBytes);
  return w.Take();
}

}  // namespace qorv::api
