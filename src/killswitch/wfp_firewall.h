// The kill switch on Windows, apart from the platform calls: each rule set
// goes into a fresh dynamic filtering session in one transaction, and only
// once that has committed is the previous session closed. Windows deletes
// everything a dynamic session added when its handle closes or the process
// ends, so the rules never outlive the program, and a swap that fails at any
// step leaves the rules that were in force untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "killswitch/firewall.h"
#include "killswitch/wfp_filters.h"

namespace qorv::killswitch::wfp {

// The calls of the filtering platform the swap needs. The Windows one talks
// to fwpuclnt; tests script failures at any step. Every failure carries the
// code "kill_switch_failed" and says which call failed with which status.
class Platform {
 public:
  using Session = std::uint64_t;  // an open engine handle; never 0

  virtual ~Platform() = default;
  // The tunnel adapter's LUID, 0 when there is none.
  virtual std::uint64_t TunnelLuid() = 0;
  // A new dynamic session.
  virtual Result<Session> Open() = 0;
  // Closes a session; what it added vanishes with it.
  virtual void Close(Session s) = 0;
  virtual Result<void> Begin(Session s) = 0;
  virtual Result<void> Commit(Session s) = 0;
  virtual void Abort(Session s) = 0;
  // Registers a fresh provider and a sublayer of the highest weight under it;
  // the filters added after it go into that sublayer.
  virtual Result<void> AddBase(Session s) = 0;
  virtual Result<void> AddFilter(Session s, const Filter& f) = 0;
};

class WfpFirewall final : public Firewall {
 public:
  explicit WfpFirewall(std::unique_ptr<Platform> platform);
  ~WfpFirewall() override;

  Result<void> Apply(const Rules& rules) override;
  void Clear() override;

  // True while a session of ours holds rules.
  bool Active();

 private:
  Result<void> fill(Platform::Session s, const Rules& rules);

  std::mutex mu_;
  std::unique_ptr<Platform> platform_;  // calls only under mu_
  Platform::Session current_ = 0;       // guarded by mu_
};

}  // namespace qorv::killswitch::wfp
