// Feeds arbitrary text to Prepare under a few settings and checks what must
// hold for any input: one line out, valid JSON with the fixed sections, and
// the same answer from the race builder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "coreconf/coreconf.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv::coreconf;
  if (size == 0) return 0;
  // The first byte picks the settings; the rest is the service's text.
  const unsigned flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  PrepareOptions o;
  o.probe = Probe{1080, "u", "p"};
  o.settings.serviceRules = flags & 1;
  if (flags & 2) o.settings.domains = {"example.com", "*.Bücher.example."};
  o.settings.fragment = flags & 4;
  o.settings.noise = flags & 8;
  o.settings.splitEnabled = flags & 16;
  o.settings.splitApps = {"App.exe", "C:\\x\\y.exe"};
  o.settings.splitMode = (flags & 32) ? "exclude" : "only";
  if (flags & 64) o.settings.geoDataDir = "/geo";
  if (flags & 128) o.hosts = {{"node.example", {"192.0.2.1"}}};
  o.logLevel = "debug";
  o.errorLog = "/l/e";
  o.accessLog = "/l/a";

  auto p = Prepare(text, o);
  NodeHostsOf(text);
  NodeEndpointOf(text);
  if (p) {
    Check(p->json.find('\n') == std::string::npos);
    auto tree = qorv::json::Parse(p->json);
    Check(tree.has_value() && tree->IsObject());
    Check(tree->Find("inbounds") != nullptr && tree->Find("inbounds")->Size() == 2);
    const auto* rules = tree->Find("routing") ? tree->Find("routing")->Find("rules") : nullptr;
    Check(rules != nullptr && rules->Size() >= 1);
    Check(!NormalizeDNSServer(p->dns).empty());
  }
  auto race = PrepareRace({std::string(text)}, {Probe{2000, "a", "b"}}, o);
  // A candidate that builds alone also races (split and geo data are off there).
  if (p && !o.settings.splitEnabled && o.settings.geoDataDir.empty()) Check(race.has_value());
  if (race) Check(qorv::json::Parse(race->json).has_value());
  return 0;
}
