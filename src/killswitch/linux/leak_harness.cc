// The kill switch as the leak suite drives it: holds the owned table of one
// NftFirewall and puts in force the plan of each connection state named on
// standard input, as the Service would for that state (kill switch on).
//
//   qorv-killswitch-harness [--no-dns-protection] [--dns ADDRESS]
//   stdin, one per line: before | connecting | connected | reconnecting |
//                        error | paused | released | disconnected |
//                        swap N   (N alternations connecting <-> connected)
//   stdout, one line per command: "ok <state>" or "error <text>"
//
// The rules vanish when this process ends, however it ends.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "killswitch/linux/nft_firewall.h"
#include "killswitch/plan.h"

using namespace qorv::killswitch;

namespace {

Situation For(const std::string& state, bool dnsProtection, const std::string& dns) {
  Situation s;
  s.killSwitch = true;
  s.dnsProtection = dnsProtection;
  if (state == "connecting" || state == "reconnecting") {
    s.wanted = true;
  } else if (state == "connected") {
    s.wanted = s.connected = s.hasSession = true;
    s.sessionDNS = dns;
  } else if (state == "error") {
    s.error = true;
  } else if (state == "released") {
    s.error = s.released = true;
  }
  // before, paused and disconnected: nothing wanted, no failure.
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  bool dnsProtection = true;
  std::string dns = "203.0.113.53";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-dns-protection") {
      dnsProtection = false;
    } else if (a == "--dns" && i + 1 < argc) {
      dns = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--no-dns-protection] [--dns ADDRESS]\n", argv[0]);
      return 2;
    }
  }
  auto fw = NftFirewall::Open();
  if (!fw) {
    std::printf("error %s\n", fw.error().Text().c_str());
    return 1;
  }
  Applied applied;
  auto put = [&](const std::string& state) -> std::string {
    const Plan plan = PlanFor(For(state, dnsProtection, dns));
    const std::uint64_t session = state == "connected" ? 1 : 0;
    const Call call = Next(applied, plan, session);
    bool ok = true;
    std::string why;
    if (call == Call::kClear) (*fw)->Clear();
    if (call == Call::kApply) {
      auto r = (*fw)->Apply(plan.rules);
      ok = r.has_value();
      if (!ok) why = r.error().Text();
    }
    const Settled s = Settle(applied, plan, session, call, ok);
    if (s.clear) (*fw)->Clear();
    applied = s.applied;
    return ok ? "ok " + std::string(StateText(applied.state)) : "error " + why;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("swap ")) {
      const int n = std::stoi(line.substr(5));
      std::string last;
      for (int i = 0; i < n; ++i) {
        last = put(i % 2 ? "connecting" : "connected");
        if (!last.starts_with("ok")) break;
      }
      std::printf("%s\n", last.c_str());
    } else {
      std::printf("%s\n", put(line).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
