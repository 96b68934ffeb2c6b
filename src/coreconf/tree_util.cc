/*
 * Reads proxy configuration trees that spell the same setting in several ways, and rewrites
 * hysteria outbounds into one form. FirstOf picks a member among alternative keys, Str and IntOf
 * turn it into text or an integer, and EndpointsOf, EndpointOf and SplitHostPort build on these to
 * find server hosts and ports. The address functions parse IP text into bytes and print it back in
 * one canonical form. No mutable state is shared between calls, but several results point into the
 * caller's data and must not outlive it.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include "coreconf/internal.h"

namespace qorv::coreconf::internal {
namespace {

// from_chars takes no plus sign, so one is stripped here and a second is refused. The whole text
// must be consumed: "80x" fails, and so does a value past 64 bits.
bool ParseDecimal(std::string_view t, std::int64_t& out) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return false;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// The bounds only make the cast to int lossless. "70000" passes here; the range 1 to 65535 is
// checked by EndpointOf and NormalizeHysteria.
std::optional<int> PortNumber(std::string_view t) {
  std::int64_t v = 0;
  if (!ParseDecimal(t, v) || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

bool IsIntegerLiteral(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  // Blank text must leave here, because the length below would be computed from npos.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The order of keys is their priority. A null member counts as missing, but an empty string is a
// find and hides the later keys. A null object is accepted, so that calls can be nested.
const Value* FirstOf(const Value* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr || !object->IsObject()) return nullptr;
  for (std::string_view k : keys) {
    const Value* v = object->Find(k);
    if (v != nullptr && !v->IsNull()) return v;
  }
  return nullptr;
}

// Looks at element zero only; a first element of another type gives null even if an object follows
// it.
const Value* FirstMap(const Value* value) {
  if (value == nullptr || !value->IsArray() || value->AsArray().empty()) return nullptr;
  const Value& first = value->AsArray().front();
  return first.IsObject() ? &first : nullptr;
}

// Numbers and strings end in the same form: 443 and " 443 " both give "443". Other types give
// empty text, so a caller cannot tell them from a missing or blank value.
std::string Str(const Value* value) {
  if (value == nullptr) return {};
  if (value->IsString()) return std::string(Trim(value->AsString()));
  if (!value->IsNumber()) return {};
  if (auto i = value->AsInt64()) return std::to_string(*i);
  const std::string& text = value->NumberText();
  // An integer past 64 bits is still an integer: its own digits are its
  // base-10 form, and rounding it through a double would change them.
  if (IsIntegerLiteral(text)) return text;
  auto d = value->AsDouble();
  if (!d) return {};
  // Fixed notation writes 1.5e3 as 1500, which IntOf can then read. The longest doubles need over
  // 300 characters in this form, hence the large buffer.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

// Going through Str lets a quoted number pass as well; 443.5 fails because the parser stops at the
// point.
std::optional<std::int64_t> IntOf(const Value* value) {
  std::int64_t out = 0;
  if (!ParseDecimal(Str(value), out)) return std::nullopt;
  return out;
}

std::string ProtocolOf(const Value& outbound) {
  if (!outbound.IsObject()) return {};
  return Lower(Str(outbound.Find("protocol")));
}

// Compares exact lower-case names, so the caller lowers the text first, as ProtocolOf does.
bool IsDirectProtocol(std::string_view p) {
  return p == "blackhole" || p == "dns" || p == "freedom" || p == "loopback";
}

// Any protocol outside the direct list counts as a proxy, unknown names included; a missing one
// does not.
bool IsProxyOutbound(const Value& outbound) {
  const std::string p = ProtocolOf(outbound);
  return !p.empty() && !IsDirectProtocol(p);
}

bool IsHysteriaOutbound(const Value& outbound) {
  const std::string p = ProtocolOf(outbound);
  return p == "hysteria" || p == "hysteria2" || p == "hy2";
}

// Returns a reference, so the fallback has to be a static string. Unlike Str, this does not trim
// the tag.
const std::string& TagOf(const Value& outbound) {
  static const std::string kNone;
  const Value* t = outbound.Find("tag");
  return (t != nullptr && t->IsString()) ? t->AsString() : kNone;
}

// Numbering starts at 2: with "proxy" and "proxy-2" taken, the result is "proxy-3". Nothing is
// reserved, so add the tag to the tree before asking for another.
std::string UniqueTag(const Value& outbounds, std::string_view base) {
  auto taken = [&](std::string_view tag) {
    for (const Value& o : outbounds.AsArray()) {
      if (o.IsObject() && TagOf(o) == tag) return true;
    }
    return false;
  };
  if (!taken(base)) return std::string(base);
  for (int n = 2;; ++n) {
    std::string candidate = std::string(base) + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

// Listens on the loopback address only and carries a single account, taken from the probe.
Value ProbeInbound(const Probe& probe) {
  Value account = Value::MakeObject();
  account.Append("user", probe.user);
  account.Append("pass", probe.password);
  Value settings = Value::MakeObject();
  settings.Append("accounts", Value(json::Array{std::move(account)}));
  Value in = Value::MakeObject();
  in.Append("tag", "qorvs-probe-in");
  in.Append("listen", "127.0.0.1");
  in.Append("port", probe.port);
  in.Append("protocol", "http");
  in.Append("settings", std::move(settings));
  return in;
}

// A missing key is appended with an empty value, so the caller can assign through the reference in
// both cases.
Value& Slot(Value& object, std::string_view key) {
  if (Value* v = object.Find(key)) return *v;
  return object.Append(std::string(key), Value());
}

// ---- addresses -----------------------------------------------------------

namespace {

std::optional<std::array<std::uint8_t, 4>> ParseIpv4(std::string_view t) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (t.empty() || t[0] != '.') return std::nullopt;
      t.remove_prefix(1);
    }
    // Counting stops at four digits, which is enough to see that a part is too long.
    std::size_t n = 0;
    while (n < t.size() && n < 4 && t[n] >= '0' && t[n] <= '9') ++n;
    // Leading zeros are refused: some readers take them as octal.
    if (n == 0 || n > 3 || (n > 1 && t[0] == '0')) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[i] - '0');
    if (v > 255) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
    t.remove_prefix(n);
  }
  if (!t.empty()) return std::nullopt;
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups are collected from left to right while ellipsis remembers the index at which "::" stood.
// For "2001:db8::1" the loop ends with three groups and ellipsis 2; the gap is then 5, so group 2
// moves to index 7 and indexes 2 to 6 become zero.
std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::string_view t) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int ellipsis = -1;
  if (t.starts_with("::")) {
    ellipsis = 0;
    t.remove_prefix(2);
  }
  while (!t.empty()) {
    // An embedded IPv4 address may end the text.
    const auto dot = t.find('.');
    const auto colon = t.find(':');
    if (dot != std::string_view::npos && (colon == std::string_view::npos || dot < colon)) {
      // The IPv4 tail fills two groups, so at most six may come before it.
      if (count > 6) return std::nullopt;
      auto v4 = ParseIpv4(t);
      if (!v4) return std::nullopt;
      groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      t = {};
      break;
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < t.size() && HexDigit(t[n]) >= 0) {
      v = v * 16 + static_cast<unsigned>(HexDigit(t[n]));
      ++n;
    }
    // The length is checked after the scan; v may have wrapped on a long run of digits, but such a
    // run is refused here before v is used.
    if (n == 0 || n > 4 || count >= 8) return std::nullopt;
    groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(v);
    t.remove_prefix(n);
    if (t.empty()) break;
    if (t[0] != ':') return std::nullopt;
    t.remove_prefix(1);
    if (!t.empty() && t[0] == ':') {
      // A second "::" would leave the lengths of both gaps undetermined.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = count;
      t.remove_prefix(1);
    } else if (t.empty()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (ellipsis >= 0) {
    // With eight groups written out there is nothing left for "::" to stand for.
    if (count == 8) return std::nullopt;
    const int gap = 8 - count;
    // Runs from the top down because source and target can overlap; upwards, a group could be
    // overwritten before it was moved.
    for (int i = count - 1; i >= ellipsis; --i) groups[static_cast<std::size_t>(i + gap)] = groups[static_cast<std::size_t>(i)];
    for (int i = ellipsis; i < ellipsis + gap; ++i) groups[static_cast<std::size_t>(i)] = 0;
  } else if (count != 8) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first, which is network order.
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return out;
}

}  // namespace

// Expects bare text; IsIp strips brackets before calling. An IPv4 result uses only the first four
// bytes.
std::optional<IpAddress> ParseIp(std::string_view text) {
  IpAddress ip;
  if (auto v4 = ParseIpv4(text)) {
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  const auto pct = text.find('%');
  if (pct != std::string_view::npos) {
    ip.zone = std::string(text.substr(pct + 1));
    if (ip.zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto v6 = ParseIpv6(text);
  if (!v6) return std::nullopt;
  ip.v6 = true;
  ip.bytes = *v6;
  return ip;
}

// Equal addresses give equal text however they were written. Groups 2001:db8:0:0:1:0:0:1 hold two
// zero runs of equal length; the first is shortened, giving "2001:db8::1:0:0:1".
std::string IpText(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }
  // Ten zero bytes and then FF FF mark an IPv4-mapped address, whose last four bytes are printed
  // in dotted form.
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[static_cast<std::size_t>(i)] == 0;
  mapped = mapped && b[10] == 0xFF && b[11] == 0xFF;
  std::string out;
  if (mapped) {
    out = "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
          std::to_string(b[15]);
  } else {
    std::array<unsigned, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::" (the first on a tie).
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[static_cast<std::size_t>(i)] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        // The loop adds one more, so writing resumes at the first group after the run.
        i += bestLen - 1;
        continue;
      }
      // After "::" the text already ends in a colon, so no separator is added.
      if (!out.empty() && out.back() != ':') out.push_back(':');
      const unsigned v = g[static_cast<std::size_t>(i)];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned d = (v >> shift) & 0xF;
        // Skips leading zeros, but the last digit is written regardless, so a lone zero group
        // still prints as "0".
        if (d != 0 || started || shift == 0) {
          out.push_back(kHex[d]);
          started = true;
        }
      }
    }
  }
  if (!ip.zone.empty()) out += "%" + ip.zone;
  return out;
}

bool IsDottedQuad(std::string_view t) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (t.empty() || t[0] != '.') return false;
      t.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    if (n < 1 || n > 3) return false;
    t.remove_prefix(n);
  }
  return t.empty();
}

bool IsIp(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return ParseIp(text).has_value();
}

std::optional<Endpoint> EndpointOf(const Value& server) {
  const std::string a = Str(FirstOf(&server, {"address", "server"}));
  if (a.empty()) return std::nullopt;
  HostPort hp = SplitHostPort(a);
  std::int64_t port = hp.port;
  // A port field that reads as an integer wins over one inside the address: "a.example:8443" with
  // port 443 gives 443. If it is out of range the endpoint fails, with no return to the address's
  // port.
  if (auto p = IntOf(FirstOf(&server, {"port", "server_port"}))) port = *p;
  if (hp.host.empty() || port < 1 || port > 65535) return std::nullopt;
  return Endpoint{std::move(hp.host), static_cast<int>(port)};
}

// An address directly in settings makes settings the sole endpoint, and the lists are not
// consulted. The pointers lead into outbound, so they hold only while it is alive and unchanged.
std::vector<const Value*> EndpointsOf(const Value& outbound) {
  std::vector<const Value*> out;
  const Value* s = outbound.Find("settings");
  if (s == nullptr || !s->IsObject()) return out;
  if (!Str(FirstOf(s, {"address", "server"})).empty()) {
    out.push_back(s);
    return out;
  }
  const Value* list = FirstOf(s, {"vnext", "servers"});
  if (list == nullptr) return out;
  for (const Value& e : list->AsArray()) {
    if (e.IsObject()) out.push_back(&e);
  }
  return out;
}

std::string FormatEndpoint(const Endpoint& e) {
  // A colon in the host means an IPv6 literal; the brackets keep its colons apart from the port's,
  // and SplitHostPort reads the form back.
  if (e.host.find(':') != std::string::npos) return "[" + e.host + "]:" + std::to_string(e.port);
  return e.host + ":" + std::to_string(e.port);
}

// Goes in document order and passes over servers without a usable host or port; empty when none is
// left.
std::string FirstNodeEndpoint(const Value& outbounds) {
  for (const Value& o : outbounds.AsArray()) {
    if (!o.IsObject()) continue;
    for (const Value* s : EndpointsOf(o)) {
      if (auto e = EndpointOf(*s)) return FormatEndpoint(*e);
    }
  }
  return {};
}

std::vector<std::string> NodeHosts(const Value& outbounds) {
  std::vector<std::string> out;
  for (const Value& o : outbounds.AsArray()) {
    if (!IsProxyOutbound(o)) continue;
    for (const Value* s : EndpointsOf(o)) {
      auto e = EndpointOf(*s);
      if (!e) continue;
      // Lowered before the comparison, so "Node.Example.NET" and "node.example.net" are listed
      // once, at the place of the first.
      std::string host = Lower(e->host);
      if (host.empty() || IsIp(host)) continue;
      if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
    }
  }
  return out;
}

// ---- outbounds -----------------------------------------------------------

Value NormalizeHysteria(const Value& outbound) {
  static const Value kEmpty = Value::MakeObject();
  const Value* settings = outbound.Find("settings");
  // s is never null, whereas v is null when there is no server list; FirstOf and FirstMap accept
  // that, so the lookups below need no tests.
  const Value* s = (settings != nullptr && settings->IsObject()) ? settings : &kEmpty;
  const Value* v = FirstMap(FirstOf(s, {"vnext", "servers"}));

  // Values directly in settings win over those of the first server entry.
  std::string a = Str(FirstOf(s, {"address", "server", "host"}));
  if (a.empty()) a = Str(FirstOf(v, {"address", "server", "host"}));
  const HostPort hp = SplitHostPort(a);

  std::optional<std::int64_t> port = IntOf(FirstOf(s, {"port", "server_port"}));
  if (!port) port = IntOf(FirstOf(v, {"port", "server_port"}));
  // The port inside the address is the last resort, used only when neither level has a readable
  // port field.
  if (!port && hp.port > 0) port = hp.port;

  auto passwordOf = [](const Value* o) { return Str(FirstOf(o, {"auth", "password"})); };
  // The password is sought from settings itself, then its first user, then the server entry's
  // first user, then the entry's own fields.
  std::string user = passwordOf(s);
  if (user.empty()) user = passwordOf(FirstMap(FirstOf(s, {"users", "clients"})));
  if (user.empty()) user = passwordOf(FirstMap(FirstOf(v, {"users", "clients"})));
  if (user.empty()) user = passwordOf(v);

  Value newSettings = Value::MakeObject();
  newSettings.Append("version", 2);
  const std::string address = !hp.host.empty() ? hp.host : a;
  if (!address.empty()) newSettings.Append("address", address);
  // A port out of range is left out, not clamped.
  if (port && *port >= 1 && *port <= 65535) newSettings.Append("port", *port);

  const Value* oldStream = outbound.Find("streamSettings");
  // Works on a copy, so stream members not touched below survive.
  Value stream = (oldStream != nullptr && oldStream->IsObject()) ? *oldStream : Value::MakeObject();
  stream.Set("network", "hysteria");
  const std::string security = Lower(Str(stream.Find("security")));
  if (security.empty() || security == "none") stream.Set("security", "tls");

  const Value* oldHy = FirstOf(&stream, {"hysteriaSettings", "hysteria2Settings"});
  // oldHy points into stream, so its content must be copied before the Erase that may remove it.
  Value hy = (oldHy != nullptr && oldHy->IsObject()) ? *oldHy : Value::MakeObject();
  stream.Erase("hysteria2Settings");
  hy.Set("version", 2);
  // An auth already in the hysteria settings is kept; the collected password only fills a gap.
  if (hy.Find("auth") == nullptr && !user.empty()) hy.Set("auth", user);
  stream.Set("hysteriaSettings", std::move(hy));

  const Value* oldTls = stream.Find("tlsSettings");
  Value tls = (oldTls != nullptr && oldTls->IsObject()) ? *oldTls : Value::MakeObject();
  // The name is read before the alternative spellings are erased, as it may come from one of them.
  const std::string name = Str(FirstOf(&tls, {"serverName", "server_name", "sni"}));
  tls.Erase("server_name");
  tls.Erase("sni");
  if (!name.empty()) {
    tls.Set("serverName", name);
  } else if (!address.empty() && !IsIp(address)) {
    // An IP address is not put in as a server name; in that case the field stays unset.
    tls.Set("serverName", address);
  }
  // Certificate checks are never switched off on the service's say-so.
  tls.Erase("insecure");
  stream.Set("tlsSettings", std::move(tls));

  // Starting from a copy keeps the tag and any other members.
  Value out = outbound;
  out.Set("protocol", "hysteria");
  out.Set("settings", std::move(newSettings));
  out.Set("streamSettings", std::move(stream));
  return out;
}

void NormalizeOutbounds(Value& outbounds) {
  for (Value& o : outbounds.MutableArray()) {
    if (o.IsObject() && IsHysteriaOutbound(o)) o = NormalizeHysteria(o);
  }
}

// Missing parts get defaults: a vless outbound without stream settings gives "vless/raw/none".
std::string TransportSummary(const Value& outbound) {
  const Value* stream = outbound.Find("streamSettings");
  std::string network = Lower(Str(stream ? stream->Find("network") : nullptr));
  std::string security = Lower(Str(stream ? stream->Find("security") : nullptr));
  if (network.empty()) network = "raw";
  if (security.empty()) security = "none";
  return ProtocolOf(outbound) + "/" + network + "/" + security;
}

}  // namespace qorv::coreconf::internal

namespace qorv::coreconf {

// "[::1]:443" gives host "::1" and port 443. A port that cannot be read becomes 0 while the host
// is kept. An opening bracket that is never closed falls through to the colon rules.
HostPort SplitHostPort(std::string_view text) {
  text = internal::Trim(text);
  HostPort hp;
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    if (close != std::string_view::npos) {
      hp.host = std::string(text.substr(1, close - 1));
      std::string_view rest = text.substr(close + 1);
      if (rest.starts_with(":")) hp.port = internal::PortNumber(rest.substr(1)).value_or(0);
      return hp;
    }
  }
  const auto colon = text.find(':');
  // Only a single colon separates a port; with two or more, as in "2001:db8::1", the whole text is
  // the host.
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    hp.host = std::string(text.substr(0, colon));
    hp.port = internal::PortNumber(text.substr(colon + 1)).value_or(0);
    return hp;
  }
  hp.host = std::string(text);
  return hp;
}

}  // namespace qorv::coreconf
