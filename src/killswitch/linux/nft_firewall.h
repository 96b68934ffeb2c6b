// The kill switch on Linux: one nftables table of ours, created with the
// owner flag through a libnftables context that this object keeps open. The
// kernel removes an owned table when the socket that made it closes, so the
// rules never outlive the process, however it ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "killswitch/firewall.h"
#include "killswitch/nft_rules.h"

struct nft_ctx;

namespace qorv::killswitch {

class NftFirewall final : public Firewall {
 public:
  // Opens the context and removes a stale table of ours (one left by a build
  // that did not own it). Fails when libnftables cannot be set up.
  static Result<std::unique_ptr<NftFirewall>> Open(nft::Names names = {});
  ~NftFirewall() override;

  // Swaps the whole rule set in one batch: either the new set is in force or
  // the old one still is, byte for byte.
  Result<void> Apply(const Rules& rules) override;
  void Clear() override;

  // One batch as it is; for tests of the swap itself.
  Result<void> Run(const std::string& batch);
  // Our table as nft lists it; "" when there is none.
  std::string Listing();

 private:
  NftFirewall(nft_ctx* ctx, nft::Names names);
  Result<std::string> runLocked(const std::string& batch);

  std::mutex mu_;
  nft_ctx* ctx_;  // guarded by mu_
  const nft::Names names_;
};

}  // namespace qorv::killswitch
