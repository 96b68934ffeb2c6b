// The address translation that hands TCP flows from the adapter to the
// kernel's own TCP stack.
//
// A program's SYN towards target T arrives on the adapter from client C.
// We give the flow a port F of our own and send the packet back into the
// adapter as (fake address):F -> (listener address):(listener port), where
// our listener accepts it like any connection. The listener's packets to
// (fake address):F come out of the adapter; F names the flow, and they go
// back into the adapter as T -> C. The port is the whole key, so the table
// is an array indexed by it plus a hash from the flow to its port.
//
// Entries age out: half-open ones quickly (a SYN flood must not fill the
// table for long), open ones after a long idle time, closing ones after the
// kernel's TIME-WAIT has passed. Safe to call from several threads.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/tun/packet.h"

namespace qorv::core::tun {

struct NatTimeouts {
  std::chrono::steady_clock::duration halfOpen = std::chrono::seconds(20);
  std::chrono::steady_clock::duration open = std::chrono::minutes(10);
  std::chrono::steady_clock::duration closing = std::chrono::seconds(60);
};

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;
  struct Flow {
    Endpoint client;
    Endpoint target;
  };
  using Timeouts = NatTimeouts;

  // Ports first..last (inclusive) are handed out.
  TcpNat(std::uint16_t first, std::uint16_t last, Timeouts t = Timeouts());

  // A packet from a program. Gives the flow's port; a new flow is only made
  // for a SYN without ACK (anything else for an unknown flow is dropped, as
  // the kernel would reset it anyway). None when the table is full.
  std::optional<std::uint16_t> FromClient(const Endpoint& client, const Endpoint& target, std::uint8_t flags,
                                          Clock::time_point now);
  // A packet the listener sent to the flow's port; none for a stale port.
  std::optional<Flow> FromListener(std::uint16_t port, std::uint8_t flags, Clock::time_point now);
  // The flow behind an accepted connection's peer port.
  std::optional<Flow> Lookup(std::uint16_t port);

  std::size_t Size();

 private:
  enum class State : unsigned char { kFree, kHalfOpen, kOpen, kClosing };
  struct Entry {
    State state = State::kFree;
    Flow flow;
    Clock::time_point last;
  };
  bool Expired(const Entry& e, Clock::time_point now) const;
  void Release(std::size_t i);
  void Touch(Entry& e, std::uint8_t flags, bool fromClient, Clock::time_point now);

  const std::uint16_t first_;
  const Timeouts t_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_; index = port - first_
  std::unordered_map<std::pair<Endpoint, Endpoint>, std::uint16_t, EndpointPairHash> byFlow_;  // guarded by mu_
  std::size_t cursor_ = 0;      // guarded by mu_
  std::size_t used_ = 0;        // guarded by mu_
};

}  // namespace qorv::core::tun
