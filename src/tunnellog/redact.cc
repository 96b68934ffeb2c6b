// The one place where secrets are taken out of log text. Both the lines the
// program writes and the lines read back from the core's files pass through
// here, so a secret that some layer put into a message (a URL with
// credentials, a request body, an error quoting a header) is masked before
// anyone can see it.
#include <algorithm>
#include <array>
#include <utility>

#include "tunnellog/internal.h"
#include "tunnellog/tunnellog.h"

namespace qorv::tunnellog {
namespace {

constexpr std::string_view kMask = "***";
// Shorter registered values would mask ordinary words and numbers.
constexpr std::size_t kMinSecretLength = 4;

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool Space(char c) { return c == ' ' || c == '\t'; }

// Characters that end an unquoted value.
bool ValueEnd(char c) {
  return Space(c) || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'' ||
         c == '}' || c == ']' || c == ')' || c == '>';
}

enum class KeyKind { kNone, kSecret, kCode, kJsonId };

KeyKind Classify(std::string_view rawKey) {
  std::string key = internal::ToLower(rawKey);
  std::replace(key.begin(), key.end(), '-', '_');
  // "a.b.password" in dotted settings names counts by its last part.
  if (auto dot = key.rfind('.'); dot != std::string::npos) key.erase(0, dot + 1);
  static constexpr std::array<std::string_view, 5> kContains = {"password", "passwd", "secret", "verifier",
                                                                "credential"};
  for (auto c : kContains) {
    if (key.find(c) != std::string::npos) return KeyKind::kSecret;
  }
  if (key.ends_with("token")) return KeyKind::kSecret;
  // The last row: what proxy configs carry as a node's credentials (a VLESS
  // or VMess user's "id"/"uuid", REALITY's "privateKey" and "shortId", a
  // WireGuard or SSH "passphrase").
  static constexpr std::array<std::string_view, 23> kExact = {
      "pass",      "pwd",        "otp",          "pin",        "authorization",     "proxy_authorization",
      "cookie",    "set_cookie", "api_key",      "apikey",     "psk",               "private_key",
      "auth_code", "login_code", "pairing_code", "email_code", "verification_code", "privatekey",
      "uuid",      "passphrase", "shortid",      "short_id",   "shortids"};
  for (auto e : kExact) {
    if (key == e) return KeyKind::kSecret;
  }
  // "id" names all sorts of harmless things; only as a JSON member holding a
  // text is it taken for a credential (a VLESS user's id is its password).
  if (key == "id") return KeyKind::kJsonId;
  // A bare "code" is a sign-in or pairing code when it holds a digit; error
  // codes ("invalid_code") are words and stay readable.
  if (key == "code") return KeyKind::kCode;
  return KeyKind::kNone;
}

bool StartsCaseless(std::string_view s, std::size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = s[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::size_t WordEnd(std::string_view s, std::size_t pos) {
  while (pos < s.size() && !ValueEnd(s[pos])) ++pos;
  return pos;
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// "Bearer xyz" / "Basic xyz" (an authorization header's value) wherever it
// stands; returns the end of the token masked, or pos when there is none.
std::size_t SchemeToken(std::string_view s, std::size_t pos, Ranges& out) {
  for (std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
    if (!StartsCaseless(s, pos, scheme)) continue;
    if (pos > 0 && KeyChar(s[pos - 1])) continue;
    std::size_t start = pos + scheme.size();
    while (start < s.size() && Space(s[start])) ++start;
    const std::size_t end = WordEnd(s, start);
    if (end > start) {
      out.emplace_back(start, end);
      return end;
    }
  }
  return pos;
}

// "key=value", "key: value", "\"key\":\"value\"" with a secret key.
void KeyValue(std::string_view s, std::size_t sep, Ranges& out) {
  std::size_t j = sep;
  while (j > 0 && Space(s[j - 1])) --j;
  if (j > 0 && (s[j - 1] == '"' || s[j - 1] == '\'')) --j;
  const bool quotedKey = j < sep && s[j] == '"';
  const std::size_t keyEnd = j;
  while (j > 0 && KeyChar(s[j - 1])) --j;
  if (j == keyEnd) return;
  const KeyKind kind = Classify(s.substr(j, keyEnd - j));
  if (kind == KeyKind::kNone) return;
  std::size_t v = sep + 1;
  if (s[sep] == ':' && s.substr(v).starts_with("//")) return;  // a URL scheme, not a pair
  while (v < s.size() && Space(s[v])) ++v;
  if (kind == KeyKind::kJsonId && (!quotedKey || s[sep] != ':' || v >= s.size() || s[v] != '"')) return;
  std::size_t start = v, end = v;
  if (v < s.size() && s[v] == '[') {
    // A list of secrets ("shortIds": ["a1", "b2"]) goes whole.
    start = v + 1;
    end = s.find(']', start);
    if (end == std::string_view::npos) end = s.size();
  } else if (v < s.size() && (s[v] == '"' || s[v] == '\'')) {
    const char q = s[v];
    start = v + 1;
    end = start;
    while (end < s.size() && s[end] != q) end += (s[end] == '\\' && end + 1 < s.size()) ? 2 : 1;
    end = std::min(end, s.size());
  } else {
    end = WordEnd(s, v);
  }
  if (end <= start) return;
  const std::string_view value = s.substr(start, end - start);
  if (kind == KeyKind::kCode && value.find_first_of("0123456789") == std::string_view::npos) return;
  // "Authorization: Bearer xyz": the scheme stays, the token goes.
  if (SchemeToken(s, start, out) != start) return;
  out.emplace_back(start, end);
}

// Proxy share links carry the credential as the whole user part
// ("vless://<uuid>@host", "trojan://<password>@host", "ss://<base64>@host"),
// or as the whole link body ("vmess://<base64 JSON>", "ss://<base64>#name").
bool ProxyScheme(std::string_view s, std::size_t colon, bool& wholeBody) {
  std::size_t j = colon;
  while (j > 0 && (KeyChar(s[j - 1]) || s[j - 1] == '+')) --j;
  const std::string scheme = internal::ToLower(s.substr(j, colon - j));
  static constexpr std::array<std::string_view, 10> kSchemes = {
      "vless", "vmess", "trojan", "ss", "ssr", "hysteria", "hysteria2", "hy2", "tuic", "wireguard"};
  wholeBody = scheme == "vmess" || scheme == "ssr";
  return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

// "scheme://user:password@host": the password goes; for a proxy link the
// whole user part (or body) goes.
void UrlCredentials(std::string_view s, std::size_t colon, Ranges& out) {
  const std::size_t authority = colon + 3;
  std::size_t end = authority;
  while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !Space(s[end]) && s[end] != '\n' &&
         s[end] != '"' && s[end] != '\'') {
    ++end;
  }
  const std::size_t at = s.substr(authority, end - authority).rfind('@');
  bool wholeBody = false;
  if (ProxyScheme(s, colon, wholeBody)) {
    if (at != std::string_view::npos) {
      if (at > 0) out.emplace_back(authority, authority + at);
    } else if (end > authority && (wholeBody || s.substr(authority, end - authority).find(':') == std::string_view::npos)) {
      // No user part: the body itself is the encoded credential.
      out.emplace_back(authority, end);
    }
    return;
  }
  if (at == std::string_view::npos) return;
  const std::size_t userinfoEnd = authority + at;
  const std::size_t pw = s.substr(authority, at).find(':');
  if (pw == std::string_view::npos) return;
  if (authority + pw + 1 < userinfoEnd) out.emplace_back(authority + pw + 1, userinfoEnd);
}

std::string Apply(std::string_view s, Ranges& ranges) {
  if (ranges.empty()) return std::string(s);
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (auto [a, b] : ranges) {
    if (b <= pos) continue;
    a = std::max(a, pos);
    out.append(s.substr(pos, a - pos));
    out.append(kMask);
    pos = b;
  }
  out.append(s.substr(pos));
  return out;
}

std::string MaskKnown(std::string_view text, const std::vector<std::string>& secrets) {
  Ranges ranges;
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinSecretLength) continue;
    for (std::size_t p = text.find(secret); p != std::string_view::npos; p = text.find(secret, p + secret.size())) {
      ranges.emplace_back(p, p + secret.size());
    }
  }
  return Apply(text, ranges);
}

}  // namespace

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  const std::string known = MaskKnown(text, secrets);
  const std::string_view s = known;
  Ranges ranges;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=' || c == ':') {
      if (c == ':' && s.substr(i + 1).starts_with("//")) {
        UrlCredentials(s, i, ranges);
        continue;
      }
      KeyValue(s, i, ranges);
    } else if (c == 'b' || c == 'B') {
      i = std::max(i, SchemeToken(s, i, ranges));
    }
  }
  return Apply(s, ranges);
}

}  // namespace qorv::tunnellog
