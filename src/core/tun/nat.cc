#include "core/tun/nat.h"

namespace qorv::core::tun {
namespace {
// How many slots one new flow may look at before giving up: keeps a SYN
// flood against a full table from costing a scan of all ports per packet.
constexpr std::size_t kMaxProbe = 4096;
}  // namespace

TcpNat::TcpNat(std::uint16_t first, std::uint16_t last, Timeouts t)
    : first_(first), t_(t), entries_(static_cast<std::size_t>(last - first) + 1) {}

bool TcpNat::Expired(const Entry& e, Clock::time_point now) const {
  switch (e.state) {
    case State::kFree: return true;
    case State::kHalfOpen: return now - e.last > t_.halfOpen;
    case State::kOpen: return now - e.last > t_.open;
    case State::kClosing: return now - e.last > t_.closing;
  }
  return true;
}

void TcpNat::Release(std::size_t i) {
  Entry& e = entries_[i];
  if (e.state == State::kFree) return;
  auto it = byFlow_.find({e.flow.client, e.flow.target});
  if (it != byFlow_.end() && it->second == static_cast<std::uint16_t>(first_ + i)) byFlow_.erase(it);
  e.state = State::kFree;
  --used_;
}

void TcpNat::Touch(Entry& e, std::uint8_t flags, bool fromClient, Clock::time_point now) {
  e.last = now;
  if (flags & (kTcpRst | kTcpFin)) {
    e.state = State::kClosing;
  } else if (e.state == State::kHalfOpen && fromClient && !(flags & kTcpSyn)) {
    // The program's ACK of the SYN-ACK: the handshake is done.
    e.state = State::kOpen;
  }
}

std::optional<std::uint16_t> TcpNat::FromClient(const Endpoint& client, const Endpoint& target, std::uint8_t flags,
                                                Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byFlow_.find({client, target});
  if (it != byFlow_.end()) {
    Entry& e = entries_[it->second - first_];
    // A fresh SYN on a flow that is closing is the same 4-tuple reused by the
    // program: start the flow over so the listener sees a new connection.
    if (!(flags & kTcpSyn) || (flags & kTcpAck) || e.state != State::kClosing) {
      if (Expired(e, now) && !(flags & kTcpSyn)) {
        Release(it->second - first_);
        return std::nullopt;
      }
      Touch(e, flags, true, now);
      return it->second;
    }
    Release(it->second - first_);
  }
  if ((flags & (kTcpSyn | kTcpAck | kTcpRst)) != kTcpSyn) return std::nullopt;
  const std::size_t n = entries_.size();
  for (std::size_t probe = 0; probe < std::min(n, kMaxProbe); ++probe) {
    std::size_t i = cursor_;
    cursor_ = (cursor_ + 1) % n;
    Entry& e = entries_[i];
    if (!Expired(e, now)) continue;
    Release(i);
    e.state = State::kHalfOpen;
    e.flow = {client, target};
    e.last = now;
    ++used_;
    auto port = static_cast<std::uint16_t>(first_ + i);
    byFlow_[{client, target}] = port;
    return port;
  }
  return std::nullopt;
}

std::optional<TcpNat::Flow> TcpNat::FromListener(std::uint16_t port, std::uint8_t flags, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (port < first_ || static_cast<std::size_t>(port - first_) >= entries_.size()) return std::nullopt;
  Entry& e = entries_[port - first_];
  if (e.state == State::kFree) return std::nullopt;
  Touch(e, flags, false, now);
  return e.flow;
}

std::optional<TcpNat::Flow> TcpNat::Lookup(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (port < first_ || static_cast<std::size_t>(port - first_) >= entries_.size()) return std::nullopt;
  const Entry& e = entries_[port - first_];
  if (e.state == State::kFree) return std::nullopt;
  return e.flow;
}

std::size_t TcpNat::Size() {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace qorv::core::tun
