// The nftables backend against the real kernel, in a network namespace of
// this test's own (root only; skipped otherwise).
#include "killswitch/linux/nft_firewall.h"

#include <gtest/gtest.h>
#include <nftables/libnftables.h>
#include <optional>
#include <sched.h>
#include <unistd.h>

namespace qorv::killswitch {
namespace {

// What another process does and sees: a context of its own. Nothing when
// the kernel refused the batch.
std::optional<std::string> Outside(const std::string& what) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const int rc = nft_run_cmd_from_buffer(ctx, what.c_str());
  std::optional<std::string> out;
  if (rc == 0) out = nft_ctx_get_output_buffer(ctx);
  nft_ctx_free(ctx);
  return out;
}

std::string ListFromOutside(const std::string& what) { return Outside(what).value_or(""); }

class NftFirewallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Namespaces belong to the thread; gtest runs every test on this one.
    if (::geteuid() == 0) isolated_ = ::unshare(CLONE_NEWNET) == 0;
  }
  void SetUp() override {
    if (!isolated_) GTEST_SKIP() << "needs root for a network namespace";
  }
  static inline bool isolated_ = false;
};

TEST_F(NftFirewallTest, OwnedTableGoesWithTheContext) {
  {
    auto fw = NftFirewall::Open();
    ASSERT_TRUE(fw) << fw.error().Text();
    ASSERT_TRUE((*fw)->Apply(Rules{{"1.1.1.1"}, true, true, true}));
    const std::string seen = ListFromOutside("list table inet qorv\n");
    EXPECT_NE(seen.find("flags owner"), std::string::npos) << seen;
    EXPECT_NE(seen.find("oifname \"Qorv\""), std::string::npos) << seen;
    // Another context cannot remove or change it.
    EXPECT_FALSE(Outside("delete table inet qorv\n"));
    EXPECT_FALSE(Outside("add rule inet qorv output accept\n"));
    EXPECT_NE(ListFromOutside("list table inet qorv\n"), "");
  }
  EXPECT_EQ(ListFromOutside("list tables\n"), "");
}

TEST_F(NftFirewallTest, FailedSwapKeepsTheOldSetByteForByte) {
  auto fw = NftFirewall::Open();
  ASSERT_TRUE(fw);
  ASSERT_TRUE((*fw)->Apply(Rules{{"1.1.1.1"}, true, true, true}));
  const std::string before = (*fw)->Listing();
  ASSERT_NE(before, "");
  // A batch whose last command the kernel refuses: everything before it in
  // the batch (the flush, the new rules) must not take effect either.
  const std::string bad = nft::ApplyScript(Rules{{}, false, false, false}) + "add rule inet qorv output jump nowhere\n";
  auto r = (*fw)->Run(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "kill_switch_failed");
  EXPECT_EQ((*fw)->Listing(), before);
  // The context still owns the table after a refused batch.
  ASSERT_TRUE((*fw)->Apply(Rules{}));
  EXPECT_NE((*fw)->Listing().find("flags owner"), std::string::npos);
}

TEST_F(NftFirewallTest, StaleTableRemovedAtOpenAndClearRemovesOurs) {
  // A table of our name that nobody owns, as an older build might leave.
  ASSERT_TRUE(Outside("add table inet qorv\nadd chain inet qorv output { type filter hook output priority 0; "
                      "policy drop; }\n"));
  auto fw = NftFirewall::Open();
  ASSERT_TRUE(fw);
  EXPECT_EQ(ListFromOutside("list tables\n"), "");
  ASSERT_TRUE((*fw)->Apply(Rules{{}, true, true, false}));
  EXPECT_NE(ListFromOutside("list tables\n"), "");
  (*fw)->Clear();
  EXPECT_EQ(ListFromOutside("list tables\n"), "");
  (*fw)->Clear();  // nothing to remove is no failure
}

TEST_F(NftFirewallTest, SecondInstanceCannotTakeOver) {
  auto first = NftFirewall::Open();
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Apply(Rules{{}, true, true, false}));
  const std::string before = (*first)->Listing();
  auto second = NftFirewall::Open();
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->Apply(Rules{}));
  EXPECT_EQ((*first)->Listing(), before);
}

}  // namespace
}  // namespace qorv::killswitch
