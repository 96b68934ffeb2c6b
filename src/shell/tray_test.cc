/*
 * Checks the tray in layers, from text helpers to the controller that drives an icon. JSON text
 * becomes a View, trayTexts turns it into labels, tooltip and flags, and TrayController applies
 * those to a fake icon that records its operations. The controller tests read that record between
 * steps, so they see which operations a View caused as well as the end state. Clicks are followed
 * the other way, through a real Bridge to a fake window. The last test covers the UTF-16 copy
 * whose fixed field a cut tooltip has to fit.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/testing/service_fixture.h"
#include "shell/fake_tray.h"
#include "shell/fake_webview_host.h"

namespace qorv::shell {
namespace {

// Bad JSON is recorded as a non-fatal failure showing the text, and a default value is returned,
// so an empty result is never dereferenced.
json::Value ViewOf(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Works in UTC from the epoch, so expected times do not depend on the machine's time zone. For
// 10:30:00Z the day is 37800 seconds in: 37800 / 3600 gives 10, and 630 minutes modulo 60 gives
// 30.
std::string UtcClock(WallTime t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(secs / 3600 % 24),
                static_cast<long long>(secs / 60 % 60));
  return buf;
}

TEST(FormatRate, UnitsDecimalsAndSeparators) {
  struct Case {
    std::string lang;
    double rate;
    std::string want;
  };
  // Units step at 1024, so 1023 stays in bytes and 1536 becomes 1.5 KB. 2.25 is exact in binary,
  // so the expected "2,2" pins a tie going to the even digit; rounding half up would give "2,3".
  const Case cases[] = {
      {"en", 512, "512 B/s"},
      {"en", 1536, "1.5 KB/s"},
      {"en", 10240, "10 KB/s"},
      {"en", 1048576, "1 MB/s"},        // the trailing .0 dropped
      {"en", 0, "0 B/s"},
      {"en", -5, "0 B/s"},              // negative rates read as none
      {"en", 9.5, "10 B/s"},            // bytes never get a decimal
      {"en", 1023, "1023 B/s"},
      {"en", 5.0 * 1024 * 1024 * 1024 * 1024, "5120 GB/s"},  // gigabytes are the largest unit
      {"zh", 1536, "1.5 KB/s"},
      {"ru", 1536, "1,5 КБ/с"},
      {"uk", 2.25 * 1024 * 1024, "2,2 МБ/с"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRate(c.lang, c.rate), c.want) << c.lang << " " << c.rate;
  }
}

// The number comes first and the language second, the reverse of formatRate. Sixty minutes turns
// into one hour rather than "60 minutes".
TEST(MinutesText, HourAndPlurals) {
  EXPECT_EQ(minutesText(60, "en"), "1 hour");
  EXPECT_EQ(minutesText(5, "en"), "5 minutes");
  EXPECT_EQ(minutesText(15, "ru"), "15 минут");
  EXPECT_EQ(minutesText(60, "ru"), "1 час");
}

TEST(TrayTexts, ByTunnelState) {
  struct Case {
    std::string name, view;
    std::string toggle, tooltip;
    bool connected, canPause, paused;
  };
  // The block notice and the pause show only while the tunnel is not connected. Rates absent from
  // a connected View read as 0 B/s, and a pause time that does not parse counts as no pause.
  const Case cases[] = {
      {"disconnected", R"({"language":"en","tunnel":{"status":"disconnected"}})", "Connect", "Qorv VPN", false, false,
       false},
      {"connected with rates",
       R"({"language":"en","tunnel":{"status":"connected","locationName":"Frankfurt","rxRate":1536,"txRate":512}})",
       "Disconnect", "Qorv VPN — connected (Frankfurt)\n↓ 1.5 KB/s  ↑ 512 B/s", true, true, false},
      {"connected ignores a stale pause and block",
       R"({"language":"en","firewall":"block","tunnel":{"status":"connected","pausedUntil":"2027-01-15T10:30:00Z"}})",
       "Disconnect", "Qorv VPN — connected\n↓ 0 B/s  ↑ 0 B/s", true, true, false},
      {"connecting", R"({"language":"en","tunnel":{"status":"connecting"}})", "Cancel connecting",
       "Qorv VPN — connecting…", false, false, false},
      {"failed and blocked", R"({"language":"en","firewall":"block","tunnel":{"status":"error"}})", "Connect",
       "Qorv VPN — connection failed — internet blocked", false, false, false},
      {"paused", R"({"language":"en","tunnel":{"status":"disconnected","pausedUntil":"2027-01-15T10:30:00Z"}})",
       "Connect", "Qorv VPN — paused until 10:30", false, false, true},
      {"unparsable pause", R"({"language":"en","tunnel":{"status":"disconnected","pausedUntil":"soon"}})", "Connect",
       "Qorv VPN", false, false, false},
      {"russian", R"({"language":"ru","tunnel":{"status":"connecting"}})", "Отменить подключение",
       "Qorv VPN — подключение…", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayText t = trayTexts(ViewOf(c.view), UtcClock);
    EXPECT_EQ(t.Toggle, c.toggle);
    EXPECT_EQ(t.Tooltip, c.tooltip);
    EXPECT_EQ(t.Connected, c.connected);
    EXPECT_EQ(t.CanPause, c.canPause);
    EXPECT_EQ(t.Paused, c.paused);
  }
  // A View with no tunnel at all still yields the fixed labels. PauseFor runs from the shortest
  // pause to the longest.
  const TrayText ru = trayTexts(ViewOf(R"({"language":"ru"})"), UtcClock);
  EXPECT_EQ(ru.Show, "Открыть Qorv VPN");
  EXPECT_EQ(ru.PauseFor, (std::array<std::string, 3>{"5 минут", "15 минут", "1 час"}));
}

TEST(TrayTexts, LongTooltipIsCutAt126CharactersPlusEllipsis) {
  // Cyrillic (two bytes) and an emoji (two UTF-16 units) make sure the cut
  // counts characters, not bytes, and never splits one.
  const std::string name = std::string(40, 'x') + "Москва" + std::string(100, 'y');
  const TrayText t = trayTexts(
      ViewOf(R"({"language":"en","tunnel":{"status":"connected","locationName":")" + name + R"("}})"), UtcClock);
  // The prefix is 22 characters and the name 146, so the cut falls among the y's: 126 - 22 - 46
  // leaves 58 of them. The closing bracket and the rates lie beyond it, which is why the expected
  // text can omit them.
  const std::string want = CutTooltip("Qorv VPN — connected (" + name);
  EXPECT_EQ(t.Tooltip, want);
  EXPECT_TRUE(t.Tooltip.ends_with("…"));

  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The limit is in UTF-16 units and includes the ellipsis. In "ab😀cdef" the kept part is 1 + 1 +
  // 2 + 1 = 5 units, and the ellipsis makes 6. In "abcd😀ef" the emoji would end at unit 6, leaving
  // no room for the ellipsis, so the result is only 5 units long.
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},        // exactly at the limit: unchanged
      {"abcdefg", 6, "abcde…"},
      {"абвгдеж", 6, "абвгд…"},
      {"ab😀cdef", 6, "ab😀c…"},        // the emoji counts as two
      {"abcd😀ef", 6, "abcd…"},        // and is dropped whole rather than split
  };
  for (const auto& c : cases) EXPECT_EQ(CutTooltip(c.text, c.limit), c.want) << c.text;

  // Pins the default limit at 127 units: 127 pass unchanged, while 128 become 126 plus the
  // ellipsis.
  std::string s(127, 'a');
  EXPECT_EQ(CutTooltip(s), s);
  EXPECT_EQ(CutTooltip(s + "b"), std::string(126, 'a') + "…");
}

// Joins a real Bridge and Service to a fake icon, so only the platform's tray is replaced.
class TrayControllerTest : public app::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Make();
    bridge_ = std::make_unique<Bridge>(false);
    bridge_->SetService(service_);
    tray_ = std::make_unique<TrayController>(*bridge_, icon_, UtcClock);
  }
  void TearDown() override {
    // The controller was built on *bridge_, so it goes first, and both go before the base fixture
    // is torn down.
    tray_.reset();
    bridge_.reset();
    ServiceFixture::TearDown();
  }
  FakeTrayIcon icon_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<TrayController> tray_;
};

TEST_F(TrayControllerTest, AppliesOnlyWhatChangedAndNeverAnOlderView) {
  tray_->Apply(ViewOf(R"({"revision":1,"language":"en","tunnel":{"status":"connected","locationName":"Oslo"}})"));
  // TakeOps also empties the record, so the next call reports only what happened since this one.
  EXPECT_EQ(icon_.TakeOps().size(), 12u) << "the first View sets everything";
  EXPECT_EQ(icon_.Title(TrayEntry::kToggle), "Disconnect");
  EXPECT_EQ(icon_.Title(TrayEntry::kPause60), "1 hour");
  EXPECT_TRUE(icon_.Visible(TrayEntry::kPause));
  EXPECT_FALSE(icon_.Visible(TrayEntry::kPauseCancel));

  // Identical texts under a newer revision: nothing to do.
  tray_->Apply(ViewOf(R"({"revision":2,"language":"en","tunnel":{"status":"connected","locationName":"Oslo"}})"));
  EXPECT_TRUE(icon_.TakeOps().empty());

  // Paused and disconnected: the pause entry hides, cancel-pause shows.
  tray_->Apply(ViewOf(
      R"({"revision":4,"language":"en","tunnel":{"status":"disconnected","pausedUntil":"2027-01-15T10:30:00Z"}})"));
  // The order is part of the expectation: the toggle's title, the two visibility changes, then
  // tooltip and icon. Revision 3 was skipped above so that it can arrive late below.
  EXPECT_EQ(icon_.TakeOps(),
            (std::vector<std::string>{"title", "visible", "visible", "tooltip", "icon:normal"}));
  EXPECT_FALSE(icon_.Visible(TrayEntry::kPause));
  EXPECT_TRUE(icon_.Visible(TrayEntry::kPauseCancel));
  EXPECT_EQ(icon_.Tooltip(), "Qorv VPN — paused until 10:30");

  // A late push of an older View must not bring "connected" back.
  tray_->Apply(ViewOf(R"({"revision":3,"language":"en","tunnel":{"status":"connected","locationName":"Oslo"}})"));
  EXPECT_TRUE(icon_.TakeOps().empty());
  EXPECT_EQ(icon_.Title(TrayEntry::kToggle), "Connect");

  // A language switch retitles every entry.
  tray_->Apply(ViewOf(R"({"revision":5,"language":"ru","tunnel":{"status":"disconnected"}})"));
  EXPECT_EQ(icon_.Title(TrayEntry::kQuit), "Выход");
  EXPECT_EQ(icon_.Title(TrayEntry::kPause5), "5 минут");
  EXPECT_EQ(icon_.Title(TrayEntry::kToggle), "Подключить");
  // Drops the operations of the language switch, so the counts below start from an empty record.
  icon_.TakeOps();

  // The icon follows the attempt: its own picture while connecting, then connected.
  tray_->Apply(ViewOf(R"({"revision":6,"language":"ru","tunnel":{"status":"connecting"}})"));
  auto ops = icon_.TakeOps();
  // Counts just the icon operation, because the title and tooltip change in the same Apply and are
  // not the point here.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "icon:connecting"), 1) << ::testing::PrintToString(ops);
  tray_->Apply(ViewOf(R"({"revision":7,"language":"ru","tunnel":{"status":"connected"}})"));
  ops = icon_.TakeOps();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "icon:connected"), 1) << ::testing::PrintToString(ops);
  tray_->Apply(ViewOf(R"({"revision":8,"language":"ru","tunnel":{"status":"error"}})"));
  ops = icon_.TakeOps();
  // A failed attempt has no picture of its own and returns to the one used when disconnected.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "icon:normal"), 1) << ::testing::PrintToString(ops);
}

TEST_F(TrayControllerTest, ClicksRunCommandsThroughTheBridge) {
  FakeWindow w;
  bridge_->Startup(w);
  // Startup may already have used the window, so later checks are relative to this count.
  const std::size_t before = w.Ops().size();
  // Connecting fails here (no subscription, no engine): the window opens to explain.
  tray_->Apply(ViewOf(R"({"revision":1,"language":"en","tunnel":{"status":"disconnected"}})"));
  tray_->Click(TrayEntry::kToggle);
  auto ops = w.Ops();
  // Must be an ASSERT: the next line indexes the second to last entry, which needs at least two.
  ASSERT_GE(ops.size(), before + 2);
  EXPECT_EQ(ops[ops.size() - 2], "unminimise");
  EXPECT_EQ(ops.back(), "show");

  // While connecting the toggle cancels: no window.
  tray_->Apply(ViewOf(R"({"revision":2,"language":"en","tunnel":{"status":"connecting"}})"));
  tray_->Click(TrayEntry::kToggle);
  // Ops keeps its history, unlike TakeOps, so an equal size means the click sent the window
  // nothing.
  EXPECT_EQ(w.Ops().size(), ops.size());

  tray_->Click(TrayEntry::kQuit);
  EXPECT_TRUE(bridge_->Quitting());
  EXPECT_EQ(w.Ops().back(), "quit");
  // The window is local to this test while the Bridge lives until TearDown, so the Bridge is shut
  // down while the window still exists.
  bridge_->Shutdown(w);
}

}  // namespace
}  // namespace qorv::shell

namespace qorv::shell {
namespace {

TEST(CopyUtf16Test, FillsTheFixedFieldAndNeverLeavesHalfACharacter) {
  struct Case {
    std::string text;
    std::size_t field;
    std::u16string want;
  };
  // The field size counts the closing zero. "a😀" needs 1 + 2 + 1 = 4 units, so a field of 3 keeps
  // only "a". Bytes that form no character give one U+FFFD apiece, hence three for the encoded
  // surrogate.
  const Case cases[] = {
      {"Qorv", 8, u"Qorv"},
      {"Qorv", 5, u"Qorv"},                       // exactly fits with its zero
      {"Qorv VPN", 5, u"Qorv"},                   // cut, the last unit is the zero
      {"Привет", 4, u"При"},
      {"a😀b", 8, u"a😀b"},                       // a pair takes two units
      {"a😀b", 3, u"a"},                          // no room for both halves: neither goes
      {"a😀b", 4, u"a😀"},
      {std::string("x\xff" "y"), 8, u"x\uFFFDy"},  // not UTF-8
      {std::string("\xe2\x82"), 8, u"\uFFFD\uFFFD"},  // cut short
      {std::string("\xed\xa0\x80"), 8, u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not text
      {"", 1, u""},
      {"abc", 1, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.field));
    // The filler is not zero, so the terminator found below must have been written by CopyUtf16.
    std::vector<char16_t> field(c.field, u'#');
    CopyUtf16(field, c.text);
    const std::u16string got(field.data());
    EXPECT_EQ(got, c.want);
    EXPECT_LT(got.size(), c.field) << "the zero always fits";
  }
  // The tip field of the notify-icon record: any tooltip of ours fits whole.
  std::vector<char16_t> tip(128);
  // The cut leaves 126 x's and the ellipsis, 127 units in all; with the zero that fills the
  // 128-unit field exactly, the ellipsis at index 126.
  const std::string tooltip = CutTooltip(std::string(200, 'x') + "😀");
  CopyUtf16(tip, tooltip);
  EXPECT_EQ(std::u16string(tip.data()).size(), kTooltipLimit);
  EXPECT_EQ(tip[126], u'…');
}

}  // namespace
}  // namespace qorv::shell
