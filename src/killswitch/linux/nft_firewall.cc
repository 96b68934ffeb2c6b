#include "killswitch/linux/nft_firewall.h"

#include <nftables/libnftables.h>

#include "base/error_codes.h"

namespace qorv::killswitch {

Result<std::unique_ptr<NftFirewall>> NftFirewall::Open(nft::Names names) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return Fail(codes::kKillSwitchFailed, "nftables: no context");
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  std::unique_ptr<NftFirewall> fw(new NftFirewall(ctx, std::move(names)));
  // An owned table of a live instance refuses the delete; then our first
  // Apply fails too, which is what two instances fighting over one table
  // deserve.
  (void)fw->Run(nft::ClearScript(fw->names_));
  return fw;
}

NftFirewall::NftFirewall(nft_ctx* ctx, nft::Names names) : ctx_(ctx), names_(std::move(names)) {}

NftFirewall::~NftFirewall() {
  // Closing the context closes its socket: the kernel drops the owned table.
  nft_ctx_free(ctx_);
}

Result<std::string> NftFirewall::runLocked(const std::string& batch) {
  // libnftables runs the whole buffer as one transaction: the kernel takes
  // every command or none.
  const int rc = nft_run_cmd_from_buffer(ctx_, batch.c_str());
  std::string out = nft_ctx_get_output_buffer(ctx_);
  std::string err = nft_ctx_get_error_buffer(ctx_);
  if (rc != 0) {
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return Fail(codes::kKillSwitchFailed, "nftables: " + (err.empty() ? std::string("batch refused") : err));
  }
  return out;
}

Result<void> NftFirewall::Run(const std::string& batch) {
  std::lock_guard lock(mu_);
  auto r = runLocked(batch);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> NftFirewall::Apply(const Rules& rules) { return Run(nft::ApplyScript(rules, names_)); }

void NftFirewall::Clear() { (void)Run(nft::ClearScript(names_)); }

std::string NftFirewall::Listing() {
  std::lock_guard lock(mu_);
  auto r = runLocked("list table inet " + names_.table + "\n");
  return r ? *r : std::string();
}

}  // namespace qorv::killswitch
