/*
 * Builds a Plan from a service's answer and converts Plans to and from their stored JSON form.
 * PlanFrom is strict about the answer's frame but skips single list entries it cannot use, while
 * PlanFromJson refuses the whole record for one bad entry. Both put candidates through
 * CandidateFrom, so a rule changed there also decides whether plans already stored still load.
 * PlanToJson and PlanFromJson share their key names and have to change together.
 */
#include <algorithm>
#include <cmath>
#include <sstream>

#include "base/crypto.h"
#include "base/time_text.h"
#include "selection/selection.h"

namespace qorv::selection {
namespace {

using json::Value;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // The search from the back cannot fail, as b found a character to keep: in " ab " b is 1, the
  // last match is 2, and two characters remain.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The first n code points of a UTF-8 text; a stray byte counts as one.
std::string FirstCodePoints(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    // Takes one byte and then the continuation bytes (10xxxxxx) after it, so no character is cut
    // in half: C3 A9 21 with n = 1 stops before 21 and gives two bytes.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Null stands both for a missing member and for one that is not a string. The pointer leads into
// the object and must not outlive it.
const std::string* StringMember(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return (v != nullptr && v->IsString()) ? &v->AsString() : nullptr;
}

std::optional<Candidate> CandidateFrom(const Value& c) {
  if (!c.IsObject()) return std::nullopt;
  // Absent, null and true all let the candidate through; false or a value of another type rejects
  // it.
  if (const Value* s = c.Find("supported"); s != nullptr && !s->IsNull() && !(s->IsBool() && s->AsBool())) {
    return std::nullopt;
  }
  const std::string* id = StringMember(c, "id");
  const std::string* name = StringMember(c, "name");
  const std::string* config = StringMember(c, "core_config");
  if (id == nullptr || name == nullptr || config == nullptr) return std::nullopt;
  if (*id == "auto" || Trim(*id).empty() || Trim(*name).empty()) return std::nullopt;
  // These limits count bytes, not characters: 64 two-byte letters fit, 65 make 130 bytes and
  // reject the candidate.
  if (id->size() > 128 || name->size() > 128) return std::nullopt;
  if (Trim(*config).empty() || config->size() > kMaxCoreConfigBytes) return std::nullopt;
  double score = 0;
  if (const Value* s = c.Find("score"); s != nullptr && !s->IsNull()) {
    // A score outside 0 to 100 rejects the candidate and is not clamped; a missing or null score
    // counts as 0.
    auto d = s->AsDouble();
    if (!d || !std::isfinite(*d) || *d < 0 || *d > 100) return std::nullopt;
    score = *d;
  }
  Candidate out;
  out.id = *id;
  out.name = *name;
  out.coreConfig = *config;
  out.score = score;
  // Too long a code or flag is shortened, not rejected. Cutting again changes nothing, so a stored
  // candidate reads back the same.
  if (const std::string* code = StringMember(c, "code")) out.code = FirstCodePoints(*code, 8);
  if (const std::string* flag = StringMember(c, "flag")) out.flag = FirstCodePoints(*flag, 16);
  return out;
}

// Callers cannot tell a missing time from an unreadable one.
std::optional<WallTime> TimeMember(const Value& object, std::string_view key) {
  const std::string* s = StringMember(object, key);
  if (s == nullptr) return std::nullopt;
  auto t = ParseRfc3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// Changes whenever the config does, even under the same id, but not with name or score. The hash
// holds no colon, so an id containing one stays unambiguous.
std::string Fingerprint(const Candidate& candidate) { return candidate.id + ":" + Sha256Hex(candidate.coreConfig); }

// The end is exclusive: at validUntil itself the plan is no longer valid, as in PlanFrom.
bool ValidAt(const Plan* plan, WallTime now) { return plan != nullptr && now < plan->validUntil; }

// Splits the build's comma-separated list on first use and keeps it for the life of the program.
// Empty pieces are dropped, so "a,,b" gives two hosts, but spaces are kept as part of a name.
const ProbeHosts& ProbeHosts::Default() {
  static const ProbeHosts kDefault = [] {
    ProbeHosts h;
    std::istringstream in(QORV_PROBE_HOSTS);
    for (std::string host; std::getline(in, host, ',');) {
      if (!host.empty()) h.hosts.push_back(host);
    }
    return h;
  }();
  return kDefault;
}

std::optional<Plan> PlanFrom(const json::Value* answer, std::string_view subscriptionId, WallTime now,
                             const ProbeHosts& allowed) {
  if (answer == nullptr || !answer->IsObject()) return std::nullopt;
  const Value* schema = answer->Find("schema_version");
  if (schema == nullptr || schema->AsInt64() != 1) return std::nullopt;
  const Value* subscription = answer->Find("subscription");
  if (subscription == nullptr || !subscription->IsObject()) return std::nullopt;
  const std::string* id = StringMember(*subscription, "id");
  if (id == nullptr || *id != subscriptionId) return std::nullopt;
  std::optional<WallTime> validUntil = TimeMember(*answer, "valid_until");
  if (!validUntil) return std::nullopt;
  // A plan never outlives the subscription.
  if (auto expires = TimeMember(*subscription, "expires_at"); expires && *expires < *validUntil) validUntil = *expires;
  // Checked after the shortening above: with valid_until 12:00, expires_at 11:00 and now 11:30
  // there is no plan.
  if (!(now < *validUntil)) return std::nullopt;

  Plan plan;
  if (const Value* enabled = answer->Find("enabled"); enabled != nullptr && !enabled->IsNull()) {
    if (!enabled->IsBool()) return std::nullopt;
    plan.enabled = enabled->AsBool();
  }
  if (const Value* revision = answer->Find("revision"); revision != nullptr && !revision->IsNull()) {
    if (!revision->IsString()) return std::nullopt;
    plan.revision = revision->AsString();
  }
  if (const Value* list = answer->Find("candidates")) {
    for (const Value& c : list->AsArray()) {
      // The limit counts accepted candidates, so unusable and repeated ones take no place. Of two
      // with the same id the first one wins, and the answer's order is kept.
      if (plan.candidates.size() == kMaxCandidates) break;
      auto candidate = CandidateFrom(c);
      if (!candidate) continue;
      const bool repeat = std::any_of(plan.candidates.begin(), plan.candidates.end(),
                                      [&](const Candidate& k) { return k.id == candidate->id; });
      if (!repeat) plan.candidates.push_back(std::move(*candidate));
    }
  }
  if (const Value* urls = answer->Find("probe_urls")) {
    for (const Value& u : urls->AsArray()) {
      if (plan.probeUrls.size() == kMaxProbeURLs) break;
      if (!u.IsString() || !SafeProbeURL(u.AsString(), allowed)) continue;
      if (std::find(plan.probeUrls.begin(), plan.probeUrls.end(), u.AsString()) == plan.probeUrls.end()) {
        plan.probeUrls.push_back(u.AsString());
      }
    }
  }
  // A disabled plan may come without probe addresses, but no plan comes without candidates.
  if (plan.candidates.empty() || (plan.enabled && plan.probeUrls.empty())) return std::nullopt;
  plan.subscriptionId = std::string(subscriptionId);
  plan.validUntil = *validUntil;
  plan.fetchedAt = now;
  return plan;
}

// Empty etag, code, flag and verified are left out, and PlanFromJson leaves them empty when
// absent. PlanFrom sets neither etag nor verified, so this form is what carries them over.
json::Value PlanToJson(const Plan& plan) {
  Value out = Value::MakeObject();
  out.Append("subscription_id", plan.subscriptionId);
  out.Append("revision", plan.revision);
  if (!plan.etag.empty()) out.Append("etag", plan.etag);
  out.Append("enabled", plan.enabled);
  // PlanFromJson reads both times with ParseRfc3339, so the format must keep enough digits to give
  // the same instant back.
  out.Append("valid_until", FormatLocalNano(plan.validUntil));
  out.Append("fetched_at", FormatLocalNano(plan.fetchedAt));
  Value urls = Value::MakeArray();
  for (const std::string& u : plan.probeUrls) urls.Push(u);
  out.Append("probe_urls", std::move(urls));
  Value candidates = Value::MakeArray();
  for (const Candidate& c : plan.candidates) {
    Value v = Value::MakeObject();
    v.Append("id", c.id);
    v.Append("name", c.name);
    v.Append("core_config", c.coreConfig);
    v.Append("score", c.score);
    if (!c.code.empty()) v.Append("code", c.code);
    if (!c.flag.empty()) v.Append("flag", c.flag);
    candidates.Push(std::move(v));
  }
  out.Append("candidates", std::move(candidates));
  if (!plan.verified.empty()) {
    Value verified = Value::MakeObject();
    for (const auto& [network, fingerprint] : plan.verified) verified.Append(network, fingerprint);
    out.Append("verified", std::move(verified));
  }
  return out;
}

// Takes no clock, so an expired plan still loads; ValidAt has to be asked before it is used.
qorv::Result<Plan> PlanFromJson(const json::Value& value) {
  auto bad = [](const char* why) { return Fail(qorv::codes::kInvalidPlan, why); };
  if (!value.IsObject()) return bad("the plan is not an object");
  Plan plan;
  const std::string* sub = StringMember(value, "subscription_id");
  if (sub == nullptr) return bad("no subscription id");
  plan.subscriptionId = *sub;
  if (const std::string* s = StringMember(value, "revision")) plan.revision = *s;
  if (const std::string* s = StringMember(value, "etag")) plan.etag = *s;
  if (const Value* e = value.Find("enabled"); e != nullptr) plan.enabled = e->AsBool();
  auto validUntil = TimeMember(value, "valid_until");
  auto fetchedAt = TimeMember(value, "fetched_at");
  if (!validUntil || !fetchedAt) return bad("a time is missing or unreadable");
  plan.validUntil = *validUntil;
  plan.fetchedAt = *fetchedAt;
  if (const Value* urls = value.Find("probe_urls")) {
    for (const Value& u : urls->AsArray()) {
      if (!u.IsString()) return bad("a probe address is not a text");
      plan.probeUrls.push_back(u.AsString());
    }
  }
  if (const Value* list = value.Find("candidates")) {
    for (const Value& c : list->AsArray()) {
      // The stored record was checked when it was built; what reads back
      // differently was changed on disk and is not trusted.
      auto candidate = CandidateFrom(c);
      if (!candidate) return bad("a candidate is unusable");
      plan.candidates.push_back(std::move(*candidate));
    }
  }
  // PlanFrom stops filling at these limits, so a stored plan beyond them is refused, not
  // shortened.
  if (plan.candidates.empty() || plan.candidates.size() > kMaxCandidates || plan.probeUrls.size() > kMaxProbeURLs) {
    return bad("the plan's lists are out of bounds");
  }
  if (const Value* verified = value.Find("verified")) {
    for (const json::Member& m : verified->AsObject()) {
      if (!m.second.IsString()) return bad("a verified entry is not a text");
      plan.verified[m.first] = m.second.AsString();
    }
  }
  return plan;
}

}  // namespace qorv::selection
