/*
 * Writes the view records as JSON for the interface. Nested records are built first and moved into
 * their parent, and View in the service joins the results into one object. Many empty texts and
 * unset times are left out instead of being sent as blanks, so a reader must take a missing key as
 * the empty value. Nothing here keeps state; the current time is an argument where it is needed.
 */
#include "app/view_records.h"

#include "base/json_record.h"
#include "base/time_text.h"

namespace qorv::app {

using json::Value;
using json::Writer;

namespace {

// Returns the same writer in both cases, so a skipped zero does not break a chain of calls.
Writer& PutNumberOmitZero(Writer& w, std::string key, double v) { return v != 0 ? w.Put(std::move(key), v) : w; }

}  // namespace

Value ToJson(const ProgressRecord& p) {
  Value stages = Value::MakeArray();
  for (const auto& s : p.stages) stages.Push(Writer().Put("stage", s.stage).Put("at", s.at).Take());
  Value candidates = Value::MakeArray();
  for (const auto& c : p.candidates) {
    // The check text is written even when empty, unlike the code, flag and time.
    candidates.Push(Writer()
                        .Put("id", c.id)
                        .Put("name", c.name)
                        .PutOmitEmpty("code", c.code)
                        .PutOmitEmpty("flag", c.flag)
                        .Put("check", c.check)
                        .PutOmitEmpty("at", c.at)
                        .Take());
  }
  return Writer()
      .Put("auto", p.isAuto)
      .Put("stages", std::move(stages))
      .Put("candidates", std::move(candidates))
      .PutOmitEmpty("verifyingId", p.verifyingId)
      .PutOmitEmpty("winnerId", p.winnerId)
      .Take();
}

Value TunnelViewJson(const TunnelState& t, const std::optional<TunnelCounters>& live) {
  Writer w;
  w.Put("status", t.status).PutOmitEmpty("stage", t.stage).PutOmitEmpty("error", t.error);
  // A default WallTime means the time is not set.
  if (t.since != WallTime{}) w.Put("since", FormatUtc(t.since));
  w.PutOmitEmpty("locationName", t.locationName).PutOmitEmpty("transport", t.transport);
  // Both conditions count: a session that is still connecting sends no counters. A zero counter is
  // left out too, so on a connected tunnel a missing key means 0.
  if (live && t.status == "connected") {
    if (live->rx) w.Put("rxBytes", live->rx);
    if (live->tx) w.Put("txBytes", live->tx);
    PutNumberOmitZero(w, "rxRate", live->rxRate);
    PutNumberOmitZero(w, "txRate", live->txRate);
  }
  if (t.pausedUntil != WallTime{}) w.Put("pausedUntil", FormatUtc(t.pausedUntil));
  w.PutOmitEmpty("auto", t.isAuto).PutOmitEmpty("locationCode", t.locationCode).PutOmitEmpty("locationFlag", t.locationFlag);
  if (t.progress && t.status == "connecting") w.Put("progress", ToJson(*t.progress));
  return w.Take();
}

std::int64_t DaysLeft(const std::string& expiresAt, WallTime now) {
  auto t = ParseRfc3339(expiresAt);
  // An unreadable date and a past one both give 0.
  if (!t || *t <= now) return 0;
  const auto left = *t - now;
  const auto day = std::chrono::hours(24);
  // Rounds up, so 30 hours left show as 2 days, exactly 24 hours as 1 and 5 hours as 1.
  // DueExpiryWarning rounds down instead and counts the same 30 hours as 1 day, so the two numbers
  // can differ.
  return (left + day - std::chrono::nanoseconds(1)) / day;
}

Value SubscriptionViewJson(const SubscriptionRecord& s, WallTime now) {
  Writer w;
  w.Put("id", s.id)
      .Put("planName", s.planName)
      .PutOmitEmpty("expiresAt", s.expiresAt)
      .Put("daysLeft", DaysLeft(s.expiresAt, now))
      .Put("usedBytes", s.usedBytes)
      .Put("trafficLimitBytes", s.trafficLimitBytes)
      .Put("deviceCount", s.deviceCount)
      .Put("deviceLimit", s.deviceLimit)
      .Put("grantedVia", s.grantedVia);
  // A renewal holding a JSON null is treated like no renewal.
  if (s.renewal && !s.renewal->IsNull()) w.Put("renewal", *s.renewal);
  return w.Take();
}

Value LocationViewJson(const LocationRecord& l, int latencyMs) {
  return Writer()
      .Put("id", l.id)
      .Put("name", l.name)
      .PutOmitEmpty("code", l.code)
      .PutOmitEmpty("flag", l.flag)
      .Put("supported", l.supported)
      .Put("latencyMs", latencyMs)
      .Take();
}

Value ToJson(const SpeedState& s) {
  Writer w;
  // Written in both states, while the other fields appear only when they hold something.
  w.Put("running", s.running);
  PutNumberOmitZero(w, "progress", s.progress);
  PutNumberOmitZero(w, "mbps", s.mbps);
  return w.PutOmitEmpty("pingMs", s.pingMs)
      .PutOmitEmpty("error", s.error)
      .PutOmitEmpty("location", s.location)
      .PutOmitEmpty("done", s.done)
      .Take();
}

Value ToJson(const UpdateAdvice& u) { return Writer().Put("kind", u.kind).Put("version", u.version).Take(); }

// Unlike the speed state, a progress of zero is written here.
Value ToJson(const GeoDataState& g) {
  return Writer()
      .Put("installed", g.installed)
      .Put("bytes", g.bytes)
      .PutOmitEmpty("updatedAt", g.updatedAt)
      .Put("running", g.running)
      .Put("progress", g.progress)
      .PutOmitEmpty("error", g.error)
      .Take();
}

}  // namespace qorv::app
