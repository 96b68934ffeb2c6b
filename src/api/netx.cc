/*
 * Chooses between two resolvers by an atomic flag and dials TCP addresses with the one chosen.
 * DialTCP strips brackets, skips the look-up for a literal, and otherwise asks CurrentResolver;
 * the addresses then go one by one to ConnectAddress under a single deadline. The flag and the
 * installed resolver are process-wide and may change between two dials.
 */
#include "api/netx.h"

#include <atomic>
#include <mutex>

#include "api/transport.h"

namespace qorv::api::netx {
namespace {

std::atomic<bool> firewallActive{false};
std::mutex resolverMu;
std::shared_ptr<Resolver> inProcess;  // guarded by resolverMu

bool IsIPv4(const std::string& s) {
  int parts = 0;
  size_t i = 0;
  // `<=` gives a trailing dot one more round: "1.2.3.4." returns with i at 8, finds an empty part
  // and is refused.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string::npos) j = s.size();
    if (j == i || j - i > 3) return false;
    int v = 0;
    for (size_t k = i; k < j; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

void SetFirewallActive(bool active) { firewallActive.store(active); }
bool FirewallActive() { return firewallActive.load(); }

void SetInProcessResolver(std::shared_ptr<Resolver> resolver) {
  std::lock_guard lock(resolverMu);
  inProcess = std::move(resolver);
}

std::shared_ptr<Resolver> CurrentResolver() {
  if (FirewallActive()) {
    // The returned shared_ptr keeps the resolver alive for its caller even if another one is
    // installed meanwhile.
    std::lock_guard lock(resolverMu);
    if (inProcess) return inProcess;
  }
  return SystemResolver();
}

bool IsIPLiteral(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Only the characters are checked here, so malformed IPv6 text such as "1:2" also counts as a
  // literal and gets no look-up.
  if (h.find(':') != std::string::npos) {
    return h.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
  }
  return IsIPv4(h);
}

Result<void> DialTCP(const Token& token, const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (port <= 0 || port > 65535) return Fail(codes::kTransportFailed, "dial " + host + ": bad port");
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::vector<std::string> addresses;
  if (IsIPLiteral(bare)) {
    addresses.push_back(bare);
  } else {
    // The look-up counts against the same time-out as the connection.
    CancelSource lookup = CancelSource::WithTimeout(token, timeout);
    auto found = CurrentResolver()->LookupHost(lookup.GetToken(), bare);
    if (!found) {
      // The look-up's token ends both on the caller's cancel and on the time-out, so the cause is
      // told apart here before the resolver's own error is passed on.
      if (token.Cancelled()) return Fail(codes::kCancelled, "dial " + host + ": cancelled");
      if (std::chrono::steady_clock::now() >= deadline) return Fail(codes::kTimedOut, "dial " + host + ": timed out");
      return std::unexpected(found.error());
    }
    addresses = std::move(*found);
  }
  Error last(codes::kTransportFailed, "dial " + host + ": no address");
  for (const auto& address : addresses) {
    auto r = ConnectAddress(token, address, port, deadline);
    if (r) return {};
    last = r.error();
    // Cancellation and the deadline apply to the remaining addresses too, so trying them is
    // pointless. Other errors move on, and the last one is reported.
    if (last.Code() == codes::kCancelled || last.Code() == codes::kTimedOut) break;
  }
  return std::unexpected(last);
}

}  // namespace qorv::api::netx
