/*
 * Turns a tun inbound's JSON settings into a TunSettings and derives the outbound socket mark from
 * them. ParseSettings stops at the first bad field, so a caller gets either a complete struct or
 * one error. OutboundMark reuses that parse, so both read "auto" alike.
 */
#include "core/tun/tun.h"
#include "killswitch/firewall.h"

namespace qorv::core::tun {
namespace {

// A lone text counts as a list of one. An absent or null key gives an empty list, not an error, so
// a required key needs its own check, as the gateway has.
Result<std::vector<std::string>> Strings(const json::Value& s, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = s.Find(key);
  if (!v || v->IsNull()) return out;
  if (v->IsString()) {
    out.push_back(v->AsString());
    return out;
  }
  if (!v->IsArray()) return Fail(codes::kInvalidConfig, "settings." + std::string(key) + ": expected a list of texts");
  for (const auto& e : v->AsArray()) {
    if (!e.IsString())
      return Fail(codes::kInvalidConfig, "settings." + std::string(key) + ": expected a list of texts");
    out.push_back(e.AsString());
  }
  return out;
}

}  // namespace

Result<TunSettings> ParseSettings(const json::Value& s) {
  TunSettings t;
  if (!s.IsObject() && !s.IsNull()) return Fail(codes::kInvalidConfig, "settings: expected an object");
  // The gateway is the one mandatory field, so null settings report it; past here Find only sees
  // objects.
  if (s.IsNull()) return Fail(codes::kInvalidConfig, "settings.gateway: missing");
  if (const json::Value* n = s.Find("name"); n && !n->IsNull()) {
    // Linux interface names hold 15 bytes plus the closing NUL; size() counts bytes, not letters.
    if (!n->IsString() || n->AsString().empty() || n->AsString().size() > 15 ||
        n->AsString().find_first_of("/ \t\n:") != std::string::npos)
      return Fail(codes::kInvalidConfig, "settings.name: expected an adapter name of 1 to 15 characters");
    t.name = n->AsString();
  }
  if (const json::Value* m = s.Find("mtu"); m && !m->IsNull()) {
    auto v = m->AsUint64();
    // Testing !v first keeps *v from reading an empty result; 575 fails, 576 passes.
    if (!m->IsNumber() || !v || *v < 576 || *v > 65535)
      return Fail(codes::kInvalidConfig, "settings.mtu: expected a number from 576 to 65535");
    t.mtu = static_cast<std::uint32_t>(*v);
  }
  auto gw = Strings(s, "gateway");
  if (!gw) return std::unexpected(gw.error());
  if (gw->empty()) return Fail(codes::kInvalidConfig, "settings.gateway: missing");
  t.gateway = std::move(*gw);
  auto dns = Strings(s, "dns");
  if (!dns) return std::unexpected(dns.error());
  t.dns = std::move(*dns);
  auto routes = Strings(s, "autoSystemRoutingTable");
  if (!routes) return std::unexpected(routes.error());
  t.routes = std::move(*routes);
  if (const json::Value* a = s.Find("autoOutboundsInterface"); a && !a->IsNull()) {
    if (!a->IsString()) return Fail(codes::kInvalidConfig, "settings.autoOutboundsInterface: expected a text");
    // Another text, such as "eth0", is accepted but leaves this false.
    t.autoOutbounds = a->AsString() == "auto";
  }
  return t;
}

// The kill switch lets both marks through while it blocks: the core's sockets
// past the adapter, and a core without one (the race core).
static_assert(kOutboundMark == killswitch::kBypassMark);

std::uint32_t OutboundMark(const Config& c) {
  for (const auto& in : c.inbounds) {
    if (in.protocol != "tun") continue;
    auto s = ParseSettings(in.settings);
    // Settings that fail to parse are skipped here; MakeTunInbound parses them too and returns the
    // error.
    if (s && s->autoOutbounds) return kOutboundMark;
  }
  return killswitch::kOwnMark;
}

}  // namespace qorv::core::tun
