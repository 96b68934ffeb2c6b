// Arbitrary service answers through PlanFrom: whatever comes back must obey
// the plan's bounds and survive the stored form unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time_text.h"
#include "selection/selection.h"

namespace {

// Unlike assert, this also works in builds with NDEBUG, and the fuzzer records the abort as a
// crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv::selection;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = qorv::json::Parse(text);
  if (!answer) return 0;
  static const ProbeHosts hosts{{"example.net", "p1.example.net"}};
  // A fixed time keeps runs repeatable, so an input that crashed once does so again.
  const qorv::WallTime now = *qorv::ParseRfc3339("2030-01-01T00:00:00Z");
  auto plan = PlanFrom(&*answer, "s", now, hosts);
  if (!plan) return 0;
  Check(!plan->candidates.empty() && plan->candidates.size() <= kMaxCandidates);
  Check(plan->probeUrls.size() <= kMaxProbeURLs);
  Check(!plan->enabled || !plan->probeUrls.empty());
  // PlanFrom and ValidAt must agree on the exclusive end of validity.
  Check(ValidAt(&*plan, now));
  for (const auto& u : plan->probeUrls) Check(SafeProbeURL(u, hosts));
  for (const auto& c : plan->candidates) Check(c.coreConfig.size() <= kMaxCoreConfigBytes && c.id != "auto");
  // Goes through the dumped text and not just the Value tree, so escaping, numbers and time
  // formats are tested too. Text that does not parse again would also be a failure.
  auto back = PlanFromJson(*qorv::json::Parse(PlanToJson(*plan).Dump()));
  Check(back.has_value() && *back == *plan);
  return 0;
}
