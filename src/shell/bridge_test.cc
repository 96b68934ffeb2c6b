#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/testing/service_fixture.h"
#include "shell/fake_webview_host.h"

namespace qorv::shell {
namespace {

using namespace std::chrono_literals;

class BridgeTest : public app::testing::ServiceFixture {
 protected:
  std::unique_ptr<Bridge> MakeBridge(bool hidden = false, Bridge::Timing timing = {}) {
    Make();
    auto b = std::make_unique<Bridge>(hidden, timing);
    b->SetService(service_);
    return b;
  }
  static json::Value Parsed(const std::string& text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
  }
  static std::uint64_t RevisionOf(const json::Value& view) {
    const json::Value* r = view.Find("revision");
    return r ? r->AsUint64().value_or(0) : 0;
  }
};

TEST_F(BridgeTest, CallWrapsEveryAnswerInTheEnvelope) {
  auto bridge = MakeBridge();
  struct Case {
    std::string method, args;
    std::string errorCode;  // "" when a result is expected
  };
  const Case cases[] = {
      {"state", "null", ""},
      {"noSuchCommand", "null", "bad_request"},
      {"setLanguage", "{\"language\":", "bad_request"},   // malformed arguments
      {"setLanguage", "{\"language\":\"xx\"}", "bad_request"},
      {"setLanguage", "{\"language\":\"en\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    const json::Value env = Parsed(bridge->Call(c.method, c.args));
    if (c.errorCode.empty()) {
      ASSERT_NE(env.Find("result"), nullptr);
      EXPECT_EQ(env.Find("error"), nullptr);
      EXPECT_NE(env.Find("result")->Find("revision"), nullptr);
    } else {
      ASSERT_NE(env.Find("error"), nullptr);
      EXPECT_EQ(env.Find("result"), nullptr);
      EXPECT_EQ(env.Find("error")->Find("error")->AsString(), c.errorCode);
    }
  }
  // Before any window exists the tray can already use Call: nothing crashes
  // and the state comes back.
  EXPECT_EQ(Parsed(bridge->Call("state", "null")).Find("result")->Find("language")->AsString(), "en");
}

TEST_F(BridgeTest, StartupThemesTheFrameThenPushesEveryNewView) {
  auto bridge = MakeBridge();
  FakeWindow w;
  bridge->Startup(w);
  // The stored theme is the default dark one: frame dark, start background.
  EXPECT_EQ(w.Ops(), (std::vector<std::string>{"theme:dark", "background:12,13,16,255"}));

  service_->changed();
  service_->changed();
  const auto events = w.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "state");
  EXPECT_LT(RevisionOf(events[0].value), RevisionOf(events[1].value));
  // Same theme and amoled in every View: the frame was themed only once.
  EXPECT_EQ(w.Ops().size(), 2u);
  bridge->Shutdown(w);
}

TEST(FrameLook, FollowsThemeAndAmoled) {
  struct Case {
    std::string theme;
    bool amoled;
    WindowTheme want;
    std::optional<Rgba> background;
  };
  const Case cases[] = {
      {"light", false, WindowTheme::kLight, Rgba{246, 245, 249, 255}},
      {"light", true, WindowTheme::kLight, Rgba{246, 245, 249, 255}},
      {"dark", false, WindowTheme::kDark, Rgba{12, 13, 16, 255}},
      {"dark", true, WindowTheme::kDark, Rgba{0, 0, 0, 255}},
      {"system", true, WindowTheme::kSystem, std::nullopt},  // background stays as it was
      {"", false, WindowTheme::kDark, Rgba{12, 13, 16, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme + (c.amoled ? " amoled" : ""));
    const FrameLook look = FrameLookFor(c.theme, c.amoled);
    EXPECT_EQ(look.theme, c.want);
    EXPECT_EQ(look.background, c.background);
  }
}

TEST(RevisionGateTest, DropsOnlyOlderViews) {
  RevisionGate gate;
  auto view = [](int rev) {
    json::Value v = json::Value::MakeObject();
    v.Append("revision", rev);
    return v;
  };
  const std::pair<int, bool> steps[] = {{5, true}, {3, false}, {5, true}, {6, true}, {4, false}, {9, true}};
  for (const auto& [rev, admitted] : steps) {
    EXPECT_EQ(gate.Admit(view(rev)), admitted) << "revision " << rev;
  }
}

TEST_F(BridgeTest, CloseHidesToTheTrayUntilQuit) {
  auto bridge = MakeBridge();
  FakeWindow w;
  bridge->Startup(w);

  EXPECT_FALSE(bridge->BeforeClose(w)) << "no tray icon: closing must end the program";
  bridge->SetTrayReady(true);
  EXPECT_TRUE(bridge->BeforeClose(w));
  EXPECT_EQ(w.Ops().back(), "hide");
  bridge->Quit();
  EXPECT_EQ(w.Ops().back(), "quit");
  EXPECT_FALSE(bridge->BeforeClose(w)) << "after quit the window closes for real";
  bridge->Shutdown(w);
}

TEST_F(BridgeTest, ShutdownEndsTheTrayOnceAndDetachesTheWindow) {
  auto bridge = MakeBridge();
  int trayQuits = 0;
  bridge->SetTrayQuit([&] { ++trayQuits; });
  FakeWindow w;
  w.clipboard = "copied text";
  bridge->Startup(w);
  EXPECT_EQ(bridge->ReadClipboard(), "copied text");
  bridge->Shutdown(w);
  bridge->Shutdown(w);
  EXPECT_EQ(trayQuits, 1);
  // A late change (a command from the tray) must not reach a window that is gone.
  const std::size_t before = w.Events().size();
  service_->changed();
  EXPECT_EQ(w.Events().size(), before);
  EXPECT_EQ(bridge->ReadClipboard(), "");
}

TEST_F(BridgeTest, HiddenStartShowsTheWindowWhenTheTrayNeverComesUp) {
  auto bridge = MakeBridge(/*hidden=*/true, Bridge::Timing{300ms, 10ms});
  FakeWindow w;
  bridge->Startup(w);
  auto shown = [&] {
    auto ops = w.Ops();
    return std::find(ops.begin(), ops.end(), "show") != ops.end();
  };
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!shown() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(shown());
  auto ops = w.Ops();
  auto show = std::find(ops.begin(), ops.end(), "show");
  ASSERT_NE(show, ops.begin());
  EXPECT_EQ(*(show - 1), "unminimise");
  bridge->Shutdown(w);
}

TEST_F(BridgeTest, HiddenStartStaysHiddenOnceTheTrayIsUp) {
  auto bridge = MakeBridge(/*hidden=*/true, Bridge::Timing{200ms, 10ms});
  bridge->SetTrayReady(true);
  FakeWindow w;
  bridge->Startup(w);
  std::this_thread::sleep_for(400ms);
  auto ops = w.Ops();
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "show"), ops.end());
  bridge->Shutdown(w);
}

TEST_F(BridgeTest, SaveFileWritesOwnerOnlyOrReportsCancel) {
  auto bridge = MakeBridge();
  FakeWindow w;
  EXPECT_FALSE(bridge->SaveFile("report.txt", "x").has_value()) << "no window yet";
  bridge->Startup(w);

  const auto path = root_ / "saved.txt";
  {
    std::ofstream(path) << "an older and much longer content that must be gone";
  }
  w.savePath = path.string();
  auto saved = bridge->SaveFile("report.txt", "line one\nline two\n");
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(*saved, path.string());
  EXPECT_EQ(w.DialogName(), "report.txt");
  ASSERT_EQ(w.DialogFilters().size(), 1u);
  EXPECT_EQ(w.DialogFilters()[0].displayName, "Text (*.txt)");
  EXPECT_EQ(w.DialogFilters()[0].pattern, "*.txt");
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "line one\nline two\n");

  const auto fresh = root_ / "fresh.txt";
  w.savePath = fresh.string();
  ASSERT_TRUE(bridge->SaveFile("a.txt", "y").has_value());
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  w.savePath.clear();
  auto cancelled = bridge->SaveFile("a.txt", "y");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, "");
  bridge->Shutdown(w);
}

}  // namespace
}  // namespace qorv::shell
