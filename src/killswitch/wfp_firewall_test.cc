// The session swap of the Windows kill switch against a scripted platform
// that keeps filters per session and makes them real only at commit, as the
// filtering engine does: whatever step fails, the rules in force before stay
// in force and nothing of the failed swap is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error_codes.h"
#include "killswitch/wfp_firewall.h"

namespace qorv::killswitch::wfp {
namespace {

struct World {
  struct SessionState {
    std::vector<std::string> committed;  // filter names, in order
    std::vector<std::string> pending;
    bool base = false;
    bool inTransaction = false;
  };
  std::map<Platform::Session, SessionState> open;
  Platform::Session next = 1;
  std::uint64_t luid = 0;
  std::vector<std::string> log;
  // The call (by name, and for AddFilter its ordinal in the swap) that fails.
  std::optional<std::string> failAt;
  int filtersInSwap = 0;

  // Every filter in force: those of all open sessions that committed.
  std::vector<std::string> InForce() const {
    std::vector<std::string> out;
    for (const auto& [id, s] : open) out.insert(out.end(), s.committed.begin(), s.committed.end());
    return out;
  }
};

class ScriptedPlatform final : public Platform {
 public:
  explicit ScriptedPlatform(World& w) : w_(w) {}
  std::uint64_t TunnelLuid() override { return w_.luid; }
  Result<Session> Open() override {
    if (auto r = step("open"); !r) return Fail(r.error());
    Session s = w_.next++;
    w_.open[s] = {};
    w_.filtersInSwap = 0;
    return s;
  }
  void Close(Session s) override {
    w_.log.push_back("close " + std::to_string(s));
    EXPECT_EQ(w_.open.erase(s), 1u) << "closed a session that is not open";
  }
  Result<void> Begin(Session s) override {
    if (auto r = step("begin"); !r) return r;
    at(s).inTransaction = true;
    return {};
  }
  Result<void> Commit(Session s) override {
    if (auto r = step("commit"); !r) return r;
    auto& st = at(s);
    EXPECT_TRUE(st.inTransaction);
    st.committed = st.pending;
    st.pending.clear();
    st.inTransaction = false;
    return {};
  }
  void Abort(Session s) override {
    w_.log.push_back("abort");
    auto& st = at(s);
    EXPECT_TRUE(st.inTransaction);
    st.pending.clear();
    st.inTransaction = false;
  }
  Result<void> AddBase(Session s) override {
    if (auto r = step("base"); !r) return r;
    EXPECT_TRUE(at(s).inTransaction);
    at(s).base = true;
    return {};
  }
  Result<void> AddFilter(Session s, const Filter& f) override {
    if (auto r = step("filter " + std::to_string(w_.filtersInSwap++)); !r) return r;
    auto& st = at(s);
    EXPECT_TRUE(st.inTransaction && st.base) << "a filter outside the transaction or before its sublayer";
    st.pending.push_back(f.name);
    return {};
  }

 private:
  Result<void> step(const std::string& name) {
    w_.log.push_back(name);
    if (w_.failAt == name) return Fail(codes::kKillSwitchFailed, name + ": system error 5");
    return {};
  }
  World::SessionState& at(Session s) {
    auto it = w_.open.find(s);
    EXPECT_NE(it, w_.open.end()) << "call on a closed session";
    return it->second;
  }
  World& w_;
};

std::vector<std::string> Names(const Rules& r, std::uint64_t luid) {
  std::vector<std::string> out;
  for (const Filter& f : Filters(r, luid)) out.push_back(f.name);
  return out;
}

const Rules kBlock{{"10.8.0.1"}, true, true, true};
const Rules kDnsOnly{{"10.8.0.1"}, false, false, false};

TEST(WfpFirewall, SwapPutsTheNewSetInForceBeforeClosingTheOld) {
  World w;
  w.luid = 7;
  WfpFirewall fw(std::make_unique<ScriptedPlatform>(w));
  ASSERT_TRUE(fw.Apply(kBlock));
  EXPECT_EQ(w.InForce(), Names(kBlock, 7));
  ASSERT_EQ(w.open.size(), 1u);

  w.log.clear();
  ASSERT_TRUE(fw.Apply(kDnsOnly));
  EXPECT_EQ(w.InForce(), Names(kDnsOnly, 7));
  // The old session (1) closes only after the new one (2) has committed.
  ASSERT_GE(w.log.size(), 2u);
  EXPECT_EQ(w.log[w.log.size() - 2], "commit");
  EXPECT_EQ(w.log.back(), "close 1");

  fw.Clear();
  EXPECT_TRUE(w.open.empty());
  EXPECT_FALSE(fw.Active());
  w.log.clear();
  fw.Clear();  // nothing in force: no call at all
  EXPECT_TRUE(w.log.empty());
}

TEST(WfpFirewall, FailedSwapAtAnyStepKeepsTheOldRules) {
  const std::size_t filterCount = Filters(kDnsOnly, 7).size();
  const std::vector<std::string> steps = {"open", "begin", "base", "filter 0",
                                          "filter " + std::to_string(filterCount - 1), "commit"};
  for (const std::string& failing : steps) {
    SCOPED_TRACE(failing);
    World w;
    w.luid = 7;
    WfpFirewall fw(std::make_unique<ScriptedPlatform>(w));
    ASSERT_TRUE(fw.Apply(kBlock));
    const auto before = w.InForce();

    w.failAt = failing;
    w.log.clear();
    auto r = fw.Apply(kDnsOnly);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), codes::kKillSwitchFailed);
    EXPECT_NE(r.error().Text().find(failing), std::string::npos) << r.error().Text();
    EXPECT_EQ(w.InForce(), before);
    // Only the old session is left open; a begun transaction was aborted.
    ASSERT_EQ(w.open.size(), 1u);
    EXPECT_EQ(w.open.begin()->first, 1u);
    const bool begun = failing != "open" && failing != "begin";
    EXPECT_EQ(std::count(w.log.begin(), w.log.end(), "abort"), begun ? 1 : 0);

    // The next swap works and replaces the old set.
    w.failAt.reset();
    ASSERT_TRUE(fw.Apply(kDnsOnly));
    EXPECT_EQ(w.InForce(), Names(kDnsOnly, 7));
    EXPECT_EQ(w.open.size(), 1u);
  }
}

TEST(WfpFirewall, FailedFirstApplyLeavesNothingAndClosingTheFirewallRemovesItsRules) {
  World w;
  {
    WfpFirewall fw(std::make_unique<ScriptedPlatform>(w));
    w.failAt = "filter 3";
    ASSERT_FALSE(fw.Apply(kBlock));
    EXPECT_TRUE(w.open.empty());
    EXPECT_FALSE(fw.Active());
    w.failAt.reset();
    ASSERT_TRUE(fw.Apply(kBlock));
    EXPECT_EQ(w.open.size(), 1u);
  }
  EXPECT_TRUE(w.open.empty());
}

TEST(WfpFirewall, TunnelIsLookedUpAtEverySwap) {
  World w;
  WfpFirewall fw(std::make_unique<ScriptedPlatform>(w));
  ASSERT_TRUE(fw.Apply(kBlock));
  EXPECT_EQ(w.InForce(), Names(kBlock, 0));  // no adapter yet: no tunnel or DNS permits
  w.luid = 0x0006000000000011;
  ASSERT_TRUE(fw.Apply(kBlock));
  EXPECT_EQ(w.InForce(), Names(kBlock, w.luid));
  EXPECT_NE(Names(kBlock, 0), Names(kBlock, w.luid));
}

}  // namespace
}  // namespace qorv::killswitch::wfp
