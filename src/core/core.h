// The proxy core and its host in the core process.
//
// The core process reads one configuration line on standard input, starts
// the engine, answers "ok" (or "error <text>") on standard output, and runs
// until its input ends. See RunChild for the exact exchange.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::core {

// A running engine. Close stops every listener and connection and waits for
// the engine's threads; it is safe to call twice.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual void Close() = 0;
};

// Loads, builds and starts an engine from configuration bytes. The error's
// text starts with "load config: ", "build core: " or "start core: ".
Result<std::unique_ptr<Instance>> Start(std::string_view config);

// Runs the core process's side of the pipe: reads the configuration line,
// answers, runs until `in` ends. Gives the exit code: 0 after a stop, 1 when
// the core could not start, 2 when no configuration arrived.
int RunChild(std::istream& in, std::ostream& out);

// Collapses every run of white space into one blank and trims the ends.
std::string OneLine(std::string_view text);

}  // namespace qorv::core
