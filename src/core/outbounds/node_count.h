// Counting of the bytes exchanged with the proxy servers. The parent's health
// check needs them: the core answers the adapter's connections itself, so
// the adapter's counters move even while the node is dead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/outbounds/outbound.h"

namespace qorv::core {

// Shared by every connection of the instance on both io threads; relaxed
// atomic additions keep the data path free of locks.
struct NodeCounters {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
};

// A dialer whose streams and datagram sockets add what they read and write
// to counters. It goes directly around the dialer that reaches a proxy server,
// so the figures are the bytes on the wire to that server, framing included.
std::unique_ptr<Dialer> CountingDialer(std::unique_ptr<Dialer> inner, std::shared_ptr<NodeCounters> counters);

}  // namespace qorv::core
