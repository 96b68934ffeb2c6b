/*
 * Turns the text of one request head into a Request, or refuses it with a status. ParseHead checks
 * the size, cuts the first line into method, target and version, then walks the header lines,
 * lower-casing names through Lower and stripping values through Trim, and judges the body length
 * last. ParseQuery splits what follows the '?'. Nothing is kept between calls, but fields are
 * written as they are read, so a refused head can leave the Request partly filled.
 */
#include "qorvsctl/serve_ui_http.h"

#include <algorithm>
#include <cctype>

namespace qorv::tools::http {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Query values we read are tokens (URL-safe hex), so plain splitting is
// enough; anything percent-encoded simply fails to match.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    const auto eq = part.find('=');
    // emplace keeps the first value of a repeated key, so "a=1&a=2" gives 1; a part without '=' is
    // dropped.
    if (eq != std::string_view::npos) out.emplace(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    // npos + 1 wraps to 0, so without this break the last part would be read again for ever.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

bool TokenChar(char c) {
  // isalnum is undefined for negative values, hence the cast. Space and ':' are not in the set, so
  // a header written "Host : x" is refused.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

ParseStatus ParseHead(std::string_view head, Request& req) {
  if (head.size() > kMaxHeaderBytes) return ParseStatus::kTooLarge;
  const auto lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  // The first and the last space bound the target: "GET /a b HTTP/1.1" yields "/a b", which the
  // check for spaces below refuses. With a single space both searches meet at the same place.
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 == sp1) return ParseStatus::kBad;
  const std::string_view method = requestLine.substr(0, sp1);
  if (!std::all_of(method.begin(), method.end(), TokenChar)) return ParseStatus::kBad;
  req.method = std::string(method);
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!requestLine.substr(sp2 + 1).starts_with("HTTP/1.")) return ParseStatus::kBad;
  if (target.empty() || target.front() != '/') return ParseStatus::kBad;
  // Control characters and spaces have no place in a path we look up.
  if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return ParseStatus::kBad;
  }
  const auto qm = target.find('?');
  req.path = std::string(target.substr(0, qm));
  if (qm != std::string_view::npos) req.query = ParseQuery(target.substr(qm + 1));
  if (lineEnd != std::string_view::npos) {
    std::string_view rest = head.substr(lineEnd + 2);
    while (!rest.empty()) {
      const auto e = rest.find("\r\n");
      const std::string_view line = rest.substr(0, e);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return ParseStatus::kBad;
      const std::string_view rawName = line.substr(0, colon);
      if (!std::all_of(rawName.begin(), rawName.end(), TokenChar)) return ParseStatus::kBad;
      const std::string_view rawValue = line.substr(colon + 1);
      // A bare CR or LF inside a value would let one header smuggle another.
      if (rawValue.find_first_of("\r\n") != std::string_view::npos) return ParseStatus::kBad;
      std::string name = Lower(std::string(rawName));
      // Two Host headers could disagree; refuse rather than pick one.
      if (req.headers.contains(name) && (name == "host" || name == "content-length" || name == "x-qorv-token")) {
        return ParseStatus::kBad;
      }
      req.headers[name] = Trim(rawValue);
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
  }
  if (req.headers.contains("transfer-encoding")) return ParseStatus::kBad;
  req.contentLength = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    const std::string& v = it->second;
    // Nine digits reach at most 999999999, which fits an unsigned long, so stoul cannot throw.
    // 2000000 passes here and then fails the size limit.
    if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return ParseStatus::kBad;
    }
    req.contentLength = std::stoul(v);
  }
  if (req.contentLength > kMaxBodyBytes) return ParseStatus::kTooLarge;
  return ParseStatus::kOk;
}

}  // namespace qorv::tools::http
