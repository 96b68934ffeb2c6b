/*
 * Turns pasted or typed text into a code of one fixed form, or into nothing when it does not fit,
 * and makes PKCE pairs. Links pass through SplitAddress, whose parts are then compared with the
 * expected scheme, host and path. A sign-in code is next picked from the query by FirstQueryValue
 * and checked again once decoded. Typed codes are filtered character by character against an
 * alphabet and must come out 8 characters long. No state is kept between calls.
 */
#include "app/account_rules.h"

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json_record.h"

namespace qorv::app {
namespace {

// A fixed set, unlike std::isspace, so trimming does not change with the C locale.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The sizes are compared first because this form of std::equal reads b for as long as a runs and
// would pass the end of a shorter b.
bool EqualsCaseless(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Applied to bare codes and to codes taken from links. Since ':', '/' and '.' are not accepted, a
// link cannot pass as a bare code.
bool IsTelegramCode(std::string_view s) {
  if (s.size() < 16 || s.size() > 256) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

struct WebAddress {
  std::string scheme, host, path, query;
};

// Splits an absolute address into the parts the link rules look at. A user
// part ("name@host") is refused: it only serves to make a foreign host look
// like ours.
std::optional<WebAddress> SplitAddress(std::string_view text) {
  // Whitespace and control characters are refused anywhere in the text, so callers trim it first.
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return std::nullopt;
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  WebAddress a;
  a.scheme = std::string(text.substr(0, sep));
  std::transform(a.scheme.begin(), a.scheme.end(), a.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut before the authority is sought, so a '/', '?' or '@' behind the '#' has no
  // influence on the split.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = std::string(authority.substr(1, close - 1));
  } else {
    // The port is dropped and takes no part in the comparison: "host:443" gives "host".
    a.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (a.host.empty()) return std::nullopt;
  const auto q = rest.find('?');
  a.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) a.query = std::string(rest.substr(q + 1));
  return a;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '+' reads as a space, as in form-encoded queries, so a real plus must arrive as "%2B". One
// malformed escape rejects the whole string.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must lie inside s: for "%4", i + 2 is 2, equal to the size, and decoding
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of key in a query, decoded.
std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query moves past this pair before its name is tested, so the continue below goes on to
    // the next pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq));
    // A name that cannot be decoded is skipped, but the first matching name settles the result: if
    // its value is malformed, later pairs are not tried.
    if (!name || *name != key) continue;
    return PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Leaves out I, O, 0 and 1. NormalizeTVCode does not map them to other characters, so typing one
// rejects the code.
constexpr std::string_view kTVAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Leaves out I, L, O and U, which NormalizeReferral replaces before it looks a character up here.
constexpr std::string_view kReferralAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string ApiCode(const Error& e) {
  const Error* api = e.FindDomain(ErrorDomain::kApi);
  return api ? api->Code() : std::string();
}

json::Value ToJson(const OrderView& o) {
  return json::Writer()
      .Put("id", o.id)
      .Put("status", o.status)
      .Put("ready", o.ready)
      .Put("paymentUrl", o.paymentUrl)
      .PutOmitEmpty("guest", o.guest)
      .PutOmitEmpty("email", o.email)
      .Take();
}

std::optional<std::string> TelegramCallbackCode(std::string_view text, bool allowBare, std::string_view webHost) {
  std::string t = TrimSpace(text);
  if (allowBare && IsTelegramCode(t)) return t;
  if (t.find("://") == std::string::npos) t = "https://" + t;
  auto a = SplitAddress(t);
  // The whole host must match, so a longer name that merely begins with webHost is refused.
  if (!a || a->scheme != "https" || webHost.empty() || !EqualsCaseless(a->host, webHost) || a->path != "/auth/callback") {
    return std::nullopt;
  }
  auto code = FirstQueryValue(a->query, "code");
  // Checked after decoding, so an escape cannot bring in a foreign character: a trailing "%20" is
  // a space by now and fails.
  if (!code || !IsTelegramCode(*code)) return std::nullopt;
  return code;
}

std::optional<std::string> NormalizeTVCode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kTVAlphabet.find(u) == std::string_view::npos) return std::nullopt;
    out.push_back(u);
  }
  if (out.size() != 8) return std::nullopt;
  return out;
}

std::optional<std::string> NormalizeReferral(std::string_view text, std::string_view webHost) {
  const std::string t = TrimSpace(text);
  std::string candidate = t;
  // Text that is not an address on webHost is not refused here. It goes on as a typed code, and a
  // foreign link then fails at its ':', which is neither a separator nor in the alphabet.
  if (auto a = SplitAddress(t); a && a->scheme == "https" && !webHost.empty() && EqualsCaseless(a->host, webHost)) {
    std::string_view path = a->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.find('/');
    // With the outer slashes gone, "/r/abcd2345/" is "r/abcd2345": the part before the slash must
    // be exactly "r", and the rest must be one non-empty segment.
    if (slash == std::string_view::npos || path.substr(0, slash) != "r") return std::nullopt;
    const std::string_view second = path.substr(slash + 1);
    if (second.empty() || second.find('/') != std::string_view::npos) return std::nullopt;
    candidate = std::string(second);
  }
  std::string out;
  for (char c : candidate) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // These replacements come after upper-casing, so both cases are covered, and before the
    // look-up, which would refuse all four letters.
    if (u == 'I' || u == 'L') u = '1';
    if (u == 'O') u = '0';
    if (u == 'U') u = 'V';
    if (kReferralAlphabet.find(u) == std::string_view::npos) return std::nullopt;
    out.push_back(u);
  }
  if (out.size() != 8) return std::nullopt;
  // Judged on the mapped text, so letters that became digits no longer count: "oil01234" is
  // "01101234" here and is refused.
  if (std::none_of(out.begin(), out.end(), [](unsigned char c) { return std::isalpha(c); })) return std::nullopt;
  return out;
}

std::string OrderGroup(std::string_view status) {
  std::string s(status);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s == "paid" || s == "fulfilled") return "paid";
  if (s == "failed" || s == "failed_no_inventory") return "failed";
  if (s == "pending") return "pending";
  if (s == "refunded") return "refunded";
  return "unknown";
}

// For 32 bytes, Base64 gives 44 characters ending in one '=', so 43 remain.
std::string Base64UrlNoPad(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<PkcePair> MakePkcePair() {
  auto random = RandomBytes(32);
  if (!random) return std::unexpected(random.error());
  PkcePair p;
  p.verifier = Base64UrlNoPad(*random);
  // The hash covers the verifier's text, not the random bytes behind it, as S256 requires.
  const Sha256Digest d = Sha256(p.verifier);
  p.challenge = Base64UrlNoPad(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  return p;
}

}  // namespace qorv::app
