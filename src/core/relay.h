// Moves bytes both ways between a client and its upstream until both sides
// have finished, with half-close passed through and an idle limit.
#pragma once

#include "core/config.h"
#include "core/stream.h"

namespace qorv::core {

struct RelayStats {
  std::uint64_t up = 0;    // client -> upstream
  std::uint64_t down = 0;  // upstream -> client
};

awaitable<RelayStats> Relay(Stream& client, Stream& upstream, const PolicyConfig& policy);

// Kernel-side copy between two plain sockets (Linux splice); returns when the
// source ends or either side fails. `moved` counts bytes as they pass.
awaitable<std::error_code> SpliceCopy(tcp::socket& from, tcp::socket& to, std::uint64_t& moved);
bool SpliceAvailable();

}  // namespace qorv::core
