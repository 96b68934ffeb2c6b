// The race config: several candidates side by side in one core process, each
// reachable only through its own local inbound. No TUN inbound, so the race
// never captures the machine's traffic.
#include <cstdio>
#include <map>
#include <optional>

#include "coreconf/internal.h"

namespace qorv::coreconf {
namespace internal {

using TagTable = std::map<std::string, std::string, std::less<>>;

// Walks the whole value and swaps names under the three keys. Names that the table lacks stay as
// they are. References such as dialerProxy must follow the new tags, or an outbound would point to
// a name that no longer exists.
void RenameTags(Value& value, const TagTable& table) {
  if (value.IsArray()) {
    for (Value& e : value.MutableArray()) RenameTags(e, table);
    return;
  }
  if (!value.IsObject()) return;
  for (json::Member& m : value.MutableObject()) {
    if ((m.first == "tag" || m.first == "dialerProxy" || m.first == "outboundTag") && m.second.IsString()) {
      auto it = table.find(m.second.AsString());
      if (it != table.end()) {
        m.second = Value(it->second);
        continue;
      }
    }
    RenameTags(m.second, table);
  }
}

// The tag counts only if the very first rule has one inbound, qorvs-probe-in; anything else gives
// an empty string, and PrepareRace then leaves the candidate out.
std::string ForcedOutbound(const Value& config) {
  const Value* routing = config.Find("routing");
  const Value* rules = routing != nullptr ? routing->Find("rules") : nullptr;
  if (rules == nullptr || rules->Size() == 0) return {};
  const Value& first = rules->AsArray().front();
  const Value* in = first.Find("inboundTag");
  if (in == nullptr || in->Size() != 1 || !in->IsArray()) return {};
  const Value& only = in->AsArray().front();
  if (!only.IsString() || only.AsString() != "qorvs-probe-in") return {};
  const Value* out = first.Find("outboundTag");
  return (out != nullptr && out->IsString()) ? out->AsString() : std::string();
}

}  // namespace internal

namespace {

// The pattern must take exactly the given ints. The longest result used here, auto-N-out-N with
// two full ints, is 32 characters and fits the buffer.
std::string Format(const char* pattern, int a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, a);
  return buf;
}

std::string Format(const char* pattern, int a, int b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, a, b);
  return buf;
}

Error NoProfiles() { return Error(codes::kAutoNoSupportedProfiles, "no candidate config could be built"); }

}  // namespace

// A candidate that does not build is skipped without ending the race; accepted keeps the input
// index of those that went in. Tags count by place in accepted: if input 0 fails, input 1 gets
// auto-0-in.
Result<RaceConfig> PrepareRace(const std::vector<std::string>& coreConfigs, const std::vector<Probe>& probes,
                               const PrepareOptions& options) {
  using internal::Value;
  // probes[i] belongs to coreConfigs[i], so the counts must match.
  if (coreConfigs.empty() || coreConfigs.size() != probes.size()) return std::unexpected(NoProfiles());

  // Starts from defaults, not from a copy of options, so the caller's log paths do not carry over.
  PrepareOptions candidateOptions;
  candidateOptions.hosts = options.hosts;
  candidateOptions.settings = options.settings;
  // A race only tests servers: no per-application routing, and no geo data
  // files in the race process.
  candidateOptions.settings.splitEnabled = false;
  candidateOptions.settings.splitMode.clear();
  candidateOptions.settings.splitApps.clear();
  candidateOptions.settings.geoDataDir.clear();

  RaceConfig race;
  json::Array inbounds, outbounds, rules;
  std::optional<Value> dns;
  Value hostUnion = Value::MakeObject();

  for (std::size_t i = 0; i < coreConfigs.size(); ++i) {
    candidateOptions.probe = probes[i];
    auto built = internal::PrepareTree(coreConfigs[i], candidateOptions, true);
    if (!built) continue;
    Value& config = built->config;
    const std::string forced = internal::ForcedOutbound(config);
    Value* candidateOutbounds = config.Find("outbounds");
    if (forced.empty() || candidateOutbounds == nullptr || candidateOutbounds->Size() == 0) continue;

    // Nothing is added to the shared lists before the last skip below, so a skipped candidate
    // leaves no gap in the slots and no stray outbound.
    const int slot = static_cast<int>(race.accepted.size());
    internal::TagTable table;
    json::Array& list = candidateOutbounds->MutableArray();
    // The table must be complete before any renaming, since an outbound may refer to a later one.
    // In slot 1 the tags proxy and direct become auto-1-out-0 and auto-1-out-1. If a tag occurs
    // twice, references go to the later outbound.
    for (std::size_t b = 0; b < list.size(); ++b) {
      const std::string& tag = internal::TagOf(list[b]);
      std::string key = tag.empty() ? Format("untagged-%d", static_cast<int>(b)) : tag;
      table.insert_or_assign(std::move(key), Format("auto-%d-out-%d", slot, static_cast<int>(b)));
    }
    auto forcedIt = table.find(forced);
    if (forcedIt == table.end()) continue;
    const std::string forcedTag = forcedIt->second;

    for (std::size_t b = 0; b < list.size(); ++b) {
      internal::RenameTags(list[b], table);
      // Set by position, which also gives a tag to untagged outbounds and tells duplicates apart.
      list[b].Set("tag", Format("auto-%d-out-%d", slot, static_cast<int>(b)));
      outbounds.push_back(std::move(list[b]));
    }

    Value inbound = internal::ProbeInbound(probes[i]);
    inbound.Set("tag", Format("auto-%d-in", slot));
    Value rule = Value::MakeObject();
    rule.Append("type", "field");
    rule.Append("inboundTag", json::StringList({Format("auto-%d-in", slot)}));
    rule.Append("outboundTag", forcedTag);
    inbounds.push_back(std::move(inbound));
    rules.push_back(std::move(rule));

    if (Value* candidateDns = config.Find("dns"); candidateDns != nullptr && candidateDns->IsObject()) {
      // The hosts are copied before the section is moved into dns, because the pointer reaches
      // into it. On a clash the later candidate's addresses replace the earlier ones.
      if (const Value* hosts = candidateDns->Find("hosts"); hosts != nullptr && hosts->IsObject()) {
        for (const json::Member& h : hosts->AsObject()) hostUnion.Set(h.first, h.second);
      }
      if (!dns) dns = std::move(*candidateDns);
    }
    race.accepted.push_back(static_cast<int>(i));
  }
  if (race.accepted.empty()) return std::unexpected(NoProfiles());

  Value config = Value::MakeObject();
  Value log = Value::MakeObject();
  log.Append("loglevel", "none");
  log.Append("access", "none");
  log.Append("error", "none");
  config.Append("log", std::move(log));
  config.Append("inbounds", Value(std::move(inbounds)));
  config.Append("outbounds", Value(std::move(outbounds)));
  Value routing = Value::MakeObject();
  routing.Append("domainStrategy", "AsIs");
  routing.Append("rules", Value(std::move(rules)));
  config.Append("routing", std::move(routing));
  if (dns) {
    // The first dns section found serves the whole race; its hosts are replaced by the union, so
    // that names of the other candidates are covered too.
    if (hostUnion.Size() > 0) dns->Set("hosts", std::move(hostUnion));
    config.Append("dns", std::move(*dns));
  }
  config.DumpTo(race.json);
  return race;
}

}  // namespace qorv::coreconf
