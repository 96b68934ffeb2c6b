// The kill switch as the Service sees it: a rule set to put in force, or none.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qorv::killswitch {

struct Rules {
  std::vector<std::string> DNS;  // the only DNS servers allowed, when DNS is filtered
  bool BlockAll = false;         // block everything outside the tunnel
  bool PermitLAN = false;        // with BlockAll: let local networks through
  friend bool operator==(const Rules&, const Rules&) = default;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Replaces whatever is in force by these rules. A failure keeps the rules
  // that were in force before.
  virtual Result<void> Apply(const Rules& rules) = 0;
  // Removes every rule; never fails.
  virtual void Clear() = 0;
};

}  // namespace qorv::killswitch
