/*
 * Decides whether a URL may be probed: it must be short, use https on port 443 and name a host on
 * the caller's list. The checks work from left to right, scheme, authority, port, then host, and
 * each one relies on the piece the step before it cut off. The first check that fails refuses the
 * URL.
 */
#include <algorithm>

#include "selection/selection.h"

namespace qorv::selection {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool SafeProbeURL(std::string_view url, const ProbeHosts& allowed) {
  if (url.size() > 512) return false;
  // Anything that a URL parser might read in more than one way is refused:
  // control characters, blanks, backslashes, queries and fragments.
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\' || c == '?' || c == '#') return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (Lower(url.substr(0, colon)) != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // an opaque or relative form
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // Splitting at the last colon makes "h:443" and "h:" both leave "h". "h:443:443" leaves "h:443",
  // which HostChar then refuses because of its colon.
  if (const auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
    const std::string_view port = authority.substr(portColon + 1);
    if (!port.empty() && port != "443") return false;
    host = authority.substr(0, portColon);
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), HostChar)) return false;
  const std::string h = Lower(host);
  // This is an exact match against the lowered host, so a list entry has to be in lower case to
  // match, and a subdomain needs an entry of its own.
  return std::find(allowed.hosts.begin(), allowed.hosts.end(), h) != allowed.hosts.end();
}

}  // namespace qorv::selection
