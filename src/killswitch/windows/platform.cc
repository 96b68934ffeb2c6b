#include "base/error_codes.h"
#include "killswitch/platform.h"

namespace qorv::killswitch {

// The filtering-platform calls are not built yet; the filter list they will
// add is wfp_filters.h.
Result<std::shared_ptr<Firewall>> NewPlatformFirewall() {
  return Fail(codes::kKillSwitchFailed, "the filtering platform backend is not built");
}

}  // namespace qorv::killswitch
