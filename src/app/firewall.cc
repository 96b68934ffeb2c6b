// The kill switch and DNS protection: the commands that change them and the
// synchronisation that keeps the firewall in step with the connection.
#include "api/netx.h"
#include "app/service.h"
#include "base/error_codes.h"
#include "killswitch/plan.h"

namespace qorv::app {

CommandResult Service::setKillSwitch(bool enabled) {
  // A failed save does not end the command: the firewall is still synchronised from what the store
  // holds, and the error is returned last.
  auto saved = store_->UpdateSettings([&](store::Settings& s) { s.connection.killSwitch = enabled; });
  syncFirewall();
  changed();
  if (!saved) return std::unexpected(saved.error());
  return View();
}

CommandResult Service::setDNSProtection(bool enabled) {
  // Stored negated: enabled = true writes dnsLeakOff = false.
  auto saved = store_->UpdateSettings([&](store::Settings& s) { s.connection.dnsLeakOff = !enabled; });
  syncFirewall();
  changed();
  if (!saved) return std::unexpected(saved.error());
  return View();
}

CommandResult Service::releaseKillSwitch() {
  {
    // The inner scope frees mu_ before syncFirewall, which locks it again.
    std::lock_guard lock(mu_);
    killReleased_ = true;
  }
  syncFirewall();
  return View();
}

// Only clears the flag; a block returns with the next syncFirewall.
void Service::resetKillRelease() {
  std::lock_guard lock(mu_);
  killReleased_ = false;
}

void Service::syncFirewall() {
  // Held for the whole pass, so that two syncs cannot both decide from the same fwApplied_. Since
  // mu_ is taken inside it, never call this with mu_ held.
  std::lock_guard fwLock(fwMu_);
  const store::Settings s = store_->Settings();
  const connection::Snapshot t = tunnel_->State();
  killswitch::Situation in;
  in.killSwitch = s.connection.killSwitch;
  in.dnsProtection = !s.connection.dnsLeakOff;
  in.wanted = t.wanted;
  in.error = t.status == connection::Status::kError;
  in.connected = t.status == connection::Status::kConnected;
  in.hasSession = t.hasSession;
  in.sessionDNS = t.hasSession ? t.dns : std::string();
  {
    std::lock_guard lock(mu_);
    in.released = killReleased_;
  }
  const killswitch::Plan plan = killswitch::PlanFor(in);
  // Zero stands for no session.
  const std::uint64_t session = t.hasSession ? t.session : 0;
  const killswitch::Call call = killswitch::Next(fwApplied_, plan, session);

  killswitch::Firewall* fw = opts_.Firewall.get();
  bool ok = true;
  if (call == killswitch::Call::kClear && fw) fw->Clear();
  if (call == killswitch::Call::kApply) {
    // A missing firewall makes Apply a failure, so the user hears of it, whereas Clear is merely
    // skipped.
    auto r = fw ? fw->Apply(plan.rules)
                : Result<void>(Fail(codes::kKillSwitchFailed, "no firewall on this system"));
    if (!r) {
      ok = false;
      log_->Write(tunnellog::Severity::kError, tunnellog::kSourceNetwork, "firewall: " + r.error().Text());
    }
  }
  // What is in force depends on ok, not on the plan alone: if new rules are refused during a
  // block, the earlier block can remain and must still be reported. So fwApplied_ takes the
  // settled state.
  const killswitch::Settled settled = killswitch::Settle(fwApplied_, plan, session, call, ok);
  if (settled.clear && fw) fw->Clear();
  if (call != killswitch::Call::kNothing) {
    if (plan.lanResolver) {
      log_->Write(tunnellog::Severity::kWarning, tunnellog::kSourceNetwork,
                  "firewall: the tunnel's DNS server " + in.sessionDNS +
                      " answers outside the tunnel; its queries are not filtered");
    }
    if (ok && settled.applied.state != killswitch::State::kNone) {
      log_->Write(tunnellog::Severity::kInfo, tunnellog::kSourceNetwork,
                  "firewall: " + std::string(killswitch::StateText(settled.applied.state)));
    }
  }
  fwApplied_ = settled.applied;
  // Our own look-ups must go out from this process (with its mark) while
  // anything is filtered.
  api::netx::SetFirewallActive(settled.applied.state != killswitch::State::kNone);

  const std::string state(killswitch::StateText(settled.applied.state));
  bool push = settled.notice;
  {
    std::lock_guard lock(mu_);
    // A sync that changes neither the state text nor the notice pushes nothing. The flag lets
    // changed() run after mu_ is released.
    if (firewallState_ != state) push = true;
    firewallState_ = state;
    if (settled.notice) notice_ = UserError{std::string(codes::kKillSwitchFailed), ""};
  }
  if (push) changed();
}

}  // namespace qorv::app
