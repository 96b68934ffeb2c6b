// The firewall of the platform the program was built for.
#pragma once

#include <memory>

#include "killswitch/firewall.h"

namespace qorv::killswitch {

// Linux: the owned nftables table (needs CAP_NET_ADMIN). A failure leaves
// the Service without a firewall, and a kill switch the user turns on then
// reports "kill_switch_failed" instead of pretending to block.
Result<std::shared_ptr<Firewall>> NewPlatformFirewall();

}  // namespace qorv::killswitch
