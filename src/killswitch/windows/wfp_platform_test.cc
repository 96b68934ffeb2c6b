// The real filtering-platform calls, end to end through fwpuclnt: the library
// binds, our executables get application IDs, the process user's descriptor
// is built, and a swap and a clear go through (elevated Windows; under Wine
// the engine does not open, and that failure is checked instead). The rule set only closes port
// 53 to other programs, and only for the moment of the test, so running it
// on a developer's Windows machine (elevated) takes nothing else away.
#include <gtest/gtest.h>

#include "base/error_codes.h"
#include "base/under_wine.h"
#include "killswitch/platform.h"

namespace qorv::killswitch {
namespace {

TEST(WfpPlatform, SwapAndClearThroughTheEngine) {
  auto fw = NewPlatformFirewall();
  ASSERT_TRUE(fw) << fw.error().Text();
  const Rules dnsOnly{{"10.8.0.1"}, false, false, true};
  auto applied = (*fw)->Apply(dnsOnly);
  if (base::UnderWine()) {
    // Wine 8's fwpuclnt opens no engine (RPC_S_CANNOT_SUPPORT): the failure
    // must come back as the kill switch's, saying which call and where.
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Code(), codes::kKillSwitchFailed);
    EXPECT_NE(applied.error().Text().find("Firewall error at wfp_platform.cc:"), std::string::npos)
        << applied.error().Text();
    EXPECT_NE(applied.error().Text().find("FwpmEngineOpen0"), std::string::npos) << applied.error().Text();
    (*fw)->Clear();
    return;
  }
  ASSERT_TRUE(applied) << applied.error().Text();
  // A second swap replaces the first session's rules.
  applied = (*fw)->Apply(Rules{{"10.8.0.1", "2606:4700::1111"}, false, false, true});
  ASSERT_TRUE(applied) << applied.error().Text();
  (*fw)->Clear();
  (*fw)->Clear();  // nothing left: no call, no failure
}

}  // namespace
}  // namespace qorv::killswitch
