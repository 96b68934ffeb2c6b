/*
 * Opens the nftables backend and turns its sole ownership into shared ownership, passing any error
 * on.
 */
#include "killswitch/platform.h"

#include "killswitch/linux/nft_firewall.h"

namespace qorv::killswitch {

Result<std::shared_ptr<Firewall>> NewPlatformFirewall() {
  auto fw = NftFirewall::Open();
  if (!fw) return Fail(fw.error());
  return std::shared_ptr<Firewall>(std::move(*fw));
}

}  // namespace qorv::killswitch
