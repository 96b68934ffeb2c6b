/*
 * Checks a web address in two steps: the scheme and host are cut out and tested first, then the
 * text after the scheme is copied byte by byte, percent-encoding what may not stand as it is.
 * Either step can refuse the address.
 */
#include "app/web_url.h"

#include <algorithm>

namespace qorv::app {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool Refused(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\'; }

// Printable ASCII that may stand in a URL as it is.
bool Plain(unsigned char c) {
  if (c >= 0x80 || c < 0x21) return false;
  switch (c) {
    case '<': case '>': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

Result<std::string> NormalizeWebURL(std::string_view text) {
  auto bad = [] { return Fail(codes::kNotAWebAddress, "not a web address"); };
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad();
  const std::string scheme = Lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return bad();
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return bad();
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (!host.empty() && host.front() == '[') {
    // An IPv6 host keeps its brackets, since it has colons of its own. Without a closing bracket,
    // npos + 1 wraps to 0 and the empty host is refused.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host == "[]") return bad();
  std::string out = scheme + ":";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text.substr(colon + 1)) {
    if (Refused(c)) return bad();
    if (Plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // '%' counts as plain, so existing escapes are not encoded twice; '<' becomes %3C.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace qorv::app
