// The proxy core and its host in the core process.
//
// The core process reads one configuration line on standard input, starts
// the engine, answers "ok" (or "error <text>") on standard output, and runs
// until its input ends. See RunChild for the exact exchange.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::core {

// Bytes exchanged with the proxy servers since the start: what arrived from
// them and what went to them, protocol framing included.
struct NodeBytes {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// A running engine. Close stops every listener and connection and waits for
// the engine's threads; it is safe to call twice.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual void Close() = 0;
  // Safe from any thread while the instance runs.
  virtual NodeBytes Node() const = 0;
  // The programs' own traffic through the adapter since the start: what went
  // to them and what came from them, IP headers included. Our adapter hands
  // each TCP packet to the kernel a second time (tun.h), so the adapter's
  // own counters see every TCP byte in both directions and cannot tell a
  // download from an upload; these count each packet once. None without a
  // tun inbound.
  virtual std::optional<NodeBytes> Traffic() const = 0;
};

// Loads, builds and starts an engine from configuration bytes. The error's
// text starts with "load config: ", "build core: " or "start core: ".
Result<std::unique_ptr<Instance>> Start(std::string_view config);

// Runs the core process's side of the pipe: reads the configuration line,
// answers, runs until `in` ends. While it runs, each line "stats" on `in` is
// answered with "stats <received> <sent>" (the Node() counters), followed by
// " <received> <sent>" of Traffic() when the core has an adapter; other
// lines are ignored. Gives the exit code: 0 after a stop, 1 when
// the core could not start, 2 when no configuration arrived.
int RunChild(std::istream& in, std::ostream& out);

// Collapses every run of white space into one blank and trims the ends.
std::string OneLine(std::string_view text);

}  // namespace qorv::core
