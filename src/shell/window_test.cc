// The real window on a virtual display (see testing/with_display.sh): the page
// loads from the embedded scheme, reaches the Bridge's Call, receives "state"
// pushes, and cannot navigate away from its own origin.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app/testing/service_fixture.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/webview_host.h"

namespace qorv::shell {
namespace {

using namespace std::chrono_literals;

// Reports what it sees through Call("report", …), so the test observes the
// page from the outside only.
constexpr char kTestPage[] = R"HTML(<!doctype html><html><body style="background:#0c0d10;color:#eee">
<h1 id="h">waiting</h1><script>
function report(o) { return window.qorv.Call('report', JSON.stringify(o)); }
function start(n) {
  if (!window.qorv) { if (n < 200) setTimeout(function () { start(n + 1); }, 25); return; }
  window.qorv.On('state', function (v) { document.getElementById('h').textContent = 'event ' + v.revision;
    report({event: v.revision}).then(tryLeave); });
  window.qorv.Call('state', 'null').then(function (t) {
    var env = JSON.parse(t);
    document.getElementById('h').textContent = 'call ' + env.result.revision;
    report({call: env.result.revision});
  });
}
start(0);
function tryLeave() {
  location.href = 'about:blank';
  setTimeout(function () { report({stayed: true}); }, 1500);
}
</script></body></html>)HTML";

// Skips when there is no display to open a window on. A skip returns before the base SetUp has
// run, yet GoogleTest still calls TearDown.
class WindowTest : public app::testing::ServiceFixture {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("QORV_NO_DISPLAY")) GTEST_SKIP() << "no display: " << why;
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: DISPLAY is not set (run through ctest)";
    ServiceFixture::SetUp();
  }
};

// RunHost holds the test's thread while a second thread waits for the page's reports, provokes the
// state push and finally quits. The checks come after both have finished.
TEST_F(WindowTest, PageCallsTheBridgeAndReceivesState) {
  Make();
  Bridge bridge(false);
  bridge.SetService(service_);

  // Needed because reports arrive on the host's worker threads while the driver thread polls the
  // same map.
  std::mutex mu;
  std::map<std::string, std::int64_t> seen;  // guarded by mu
  std::atomic<Window*> window{nullptr};

  HostOptions o;
  o.title = "Qorv VPN";
  o.width = 900;
  o.height = 600;
  o.minWidth = 380;
  o.minHeight = 620;
  o.background = kStartBackground;
  // Paths arrive with a leading slash. An Asset only views its data, which is fine here because
  // the page is a static array.
  o.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path == "/index.html") return Asset{kTestPage, MimeTypeFor("index.html")};
    return std::nullopt;
  };
  o.onStartup = [&](Window& w) {
    window = &w;
    bridge.Startup(w);
  };
  o.onBeforeClose = [&](Window& w) { return bridge.BeforeClose(w); };
  o.onShutdown = [&](Window& w) { bridge.Shutdown(w); };
  o.call = [&](std::string_view method, std::string_view args) -> std::string {
    // Only "report" is answered here; the page's other calls go to the real Bridge.
    if (method != "report") return bridge.Call(method, args);
    auto v = json::Parse(args);
    if (v && v->IsObject()) {
      std::lock_guard lock(mu);
      // A bool is stored as 1 whichever value it has, since its arrival is the message. An integer
      // keeps its value, and anything else becomes -1.
      for (const auto& [k, val] : v->AsObject()) seen[k] = val.IsBool() ? 1 : val.AsInt64().value_or(-1);
    }
    // The page waits for this answer before it tries to leave, but does not look at its content.
    return "{}";
  };
  o.userDataDir = (root_ / "webview").string();

  auto has = [&](const std::string& key) {
    std::lock_guard lock(mu);
    return seen.count(key) > 0;
  };
  auto waitFor = [&](const std::string& key, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!has(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // Asks once more after the loop, so a report that came in just before the deadline still
    // counts.
    return has(key);
  };

  // Written by the driver and read only after the join, so it needs no lock.
  std::string screenshot;
  std::thread driver([&] {
    // The change is held back until the page has its first answer, so the revision in the event
    // can be compared with an earlier one. The page subscribes before it calls, so it is already
    // listening by then.
    if (waitFor("call", 30s)) {
      service_->changed();  // a state change: the page must hear of it
      if (waitFor("event", 10s)) {
        const char* build = std::getenv("QORV_BUILD_DIR");
        screenshot = std::string(build ? build : ".") + "/shell_window.png";
        const std::string cmd = "/usr/bin/import -window root '" + screenshot + "' 2>/dev/null";
        // An empty path marks a failed capture and is reported at the end of the test.
        if (std::system(cmd.c_str()) != 0) screenshot.clear();
        // The page now tries to leave for another origin; still being
        // there to report means the navigation was refused.
        waitFor("stayed", 10s);
      }
    }
    // Outside the conditions on purpose: without it a page that never reports would keep RunHost
    // running and hang the test.
    bridge.Quit();
  });

  auto ran = RunHost(o);
  // Joined before the first ASSERT, because a failing ASSERT returns and destroying a joinable
  // thread ends the process. If RunHost fails at once, this waits until the driver's 30 seconds
  // run out.
  driver.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();

  std::lock_guard lock(mu);
  ASSERT_TRUE(seen.count("call")) << "the page never got an answer from Call";
  ASSERT_TRUE(seen.count("event")) << "the page never received a \"state\" event";
  // The push has to carry a newer revision than the first answer did. Both keys exist by now, so
  // the lookups insert nothing.
  EXPECT_GT(seen["event"], seen["call"]);
  EXPECT_TRUE(seen.count("stayed")) << "the page navigated away from its origin";
  EXPECT_FALSE(screenshot.empty()) << "no screenshot taken";
}


// The real pages in the real window: the welcome screen comes up, the
// language switch sends "setLanguage" through the Bridge and the page follows
// the Service's View, and the sign-in page opens. A small driver script,
// served beside the pages from their own origin (the pages' policy runs no
// inline script), plays the user and reports what the page shows.
constexpr char kDriver[] = R"JS((function () {
  function report(o) { return window.qorv.Call('report', JSON.stringify(o)); }
  function text(sel) { var e = document.querySelector(sel); return e ? e.textContent : ''; }
  function when(check, then, n) { if (check()) then(); else if ((n || 0) < 400) setTimeout(function () { when(check, then, (n || 0) + 1); }, 25); }
  when(function () { return document.querySelector('.welcome #language'); }, function () {
    report({ welcome: document.documentElement.lang === 'ru' ? 1 : 0 });
    var pick = document.getElementById('language');
    pick.value = 'en';
    pick.dispatchEvent(new Event('change', { bubbles: true }));
    when(function () { return document.documentElement.lang === 'en' && text('.welcome .btn.primary') === 'Sign in'; }, function () {
      report({ english: 1 });
      document.querySelector('.welcome .btn.primary').click();
      when(function () { return document.querySelector('form.signin'); }, function () {
        // Reported once the page's slide-in has settled, for the screenshot.
        setTimeout(function () { report({ signin: text(".topbar h1") === "Sign in" ? 1 : 0 }); }, 600);
      });
    });
  });
})();)JS";

// The driver script reports after each stage: "welcome", then "english", then "signin". Each stage
// starts only once the one before has shown on the page.
TEST_F(WindowTest, RealPagesSwitchLanguageAndOpenSignIn) {
  Make();
  Bridge bridge(false);
  bridge.SetService(service_);
  std::mutex mu;
  std::map<std::string, std::int64_t> seen;  // guarded by mu
  const AssetLookup pages = EmbeddedPages();
  HostOptions o;
  o.title = "Qorv VPN";
  o.width = 420;
  o.height = 760;
  o.minWidth = 380;
  o.minHeight = 620;
  o.background = kStartBackground;
  // Wraps the embedded pages: adds the driver script under its own path, changes the start page to
  // load it, and passes the rest through.
  o.assets = [&](std::string_view path) -> std::optional<Asset> {
    if (path == "/window_drive.js") return Asset{kDriver, MimeTypeFor("a.js")};
    auto a = pages(path);
    if (a && (path == "/index.html" || path == "/" || path.empty())) {
      // Static because the returned Asset only views the text, which must outlive this call. It is
      // built on the first request and reused after that.
      static const std::string page = [&] {
        std::string html(a->data);
        // Inserts before the last closing body tag, or at the end of the text if there is none.
        const auto at = html.rfind("</body>");
        return html.insert(at == std::string::npos ? html.size() : at, "<script src=\"window_drive.js\"></script>\n");
      }();
      return Asset{page, a->mimeType};
    }
    return a;
  };
  o.onStartup = [&](Window& w) { bridge.Startup(w); };
  o.onBeforeClose = [&](Window& w) { return bridge.BeforeClose(w); };
  o.onShutdown = [&](Window& w) { bridge.Shutdown(w); };
  o.call = [&](std::string_view method, std::string_view args) -> std::string {
    if (method != "report") return bridge.Call(method, args);
    auto v = json::Parse(args);
    if (v && v->IsObject()) {
      std::lock_guard lock(mu);
      // The driver script sends 1 or 0, so a stage that was reached but showed the wrong thing is
      // stored as 0.
      for (const auto& [k, val] : v->AsObject()) seen[k] = val.AsInt64().value_or(-1);
    }
    return "{}";
  };
  o.userDataDir = (root_ / "webview").string();
  auto has = [&](const std::string& key) {
    std::lock_guard lock(mu);
    return seen.count(key) > 0;
  };
  std::thread driver([&] {
    // One limit for the whole chain. "signin" is the last report, so waiting for it covers the
    // earlier ones.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!has("signin") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (has("signin")) {
      const char* build = std::getenv("QORV_BUILD_DIR");
      const std::string cmd = "/usr/bin/import -window root '" + std::string(build ? build : ".") + "/shell_window_signin.png' 2>/dev/null";
      // Unlike in the test above, a failed capture does not fail this one.
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
    bridge.Quit();
  });
  auto ran = RunHost(o);
  driver.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  std::lock_guard lock(mu);
  // Looking up a missing key yields 0, so a stage that was never reached fails its check just like
  // a wrong one.
  EXPECT_EQ(seen["welcome"], 1) << "the welcome screen in the default language";
  EXPECT_EQ(seen["english"], 1) << "the page did not follow the language the Service stored";
  // Asks the Service itself, so a page that had merely changed its own language would not pass.
  EXPECT_EQ(service_->View().Find("language")->AsString(), "en");
  EXPECT_EQ(seen["signin"], 1) << "the sign-in page did not open";
}

}  // namespace
}  // namespace qorv::shell
