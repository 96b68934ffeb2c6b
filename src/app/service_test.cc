/*
 * Exercises the Service through its public calls, plus DaysLeft as a plain function. Each fixture
 * test first calls Make() to get service_, then drives it by commands, by writing straight to the
 * store, or by changed() and spawn(), and reads the outcome from the View or from the listeners.
 * Time in the shutdown test comes from the fixture's clock_, which moves only when the test
 * advances it, so the ten-second limit is checked without waiting that long.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/envelope.h"
#include "app/testing/service_fixture.h"

namespace qorv::app {
namespace {

using testing::ServiceFixture;
using namespace std::chrono_literals;

class ServiceTest : public ServiceFixture {};

// The View is compared as one dumped string, so key order and every default count: a field added,
// moved or given another default must be changed here too.
TEST_F(ServiceTest, FreshInstallationView) {
  Make();
  const std::string want =
      R"({"revision":0,"version":"1.1.0","language":"ru","devMode":false,"signedIn":false,"email":"",)"
      R"("loading":false,"subscriptions":[],"subscriptionId":"","locations":[],"locationId":"auto",)"
      R"("measuringLatency":false,"tunnel":{"status":"disconnected"},"disclosureAccepted":false,)"
      R"("telegramPending":false,"telegramAuto":false,"coreLog":false,)"
      R"("connection":{"serviceRules":true,"domains":[],"profile":"server_rules","dnsMode":"","customDns":"",)"
      R"("fragment":false,"fragmentLength":50,"fragmentInterval":10,"noise":false,"splitEnabled":false,)"
      R"("splitMode":"only","splitApps":[],"autoConnect":false,"connectAtLogon":false,"killSwitch":false,)"
      R"("dnsProtection":true,"restore":true,"geoData":{"installed":false,"bytes":0,"running":false,"progress":0},)"
      R"("pending":false},"logLevel":"","logRetentionDays":3,"diagnostics":false,"theme":"dark","amoled":false,)"
      R"("accent":"#bfa0f6","notifications":true,"links":{"privacy":"https://qorv.net/privacy",)"
      R"("support":"https://t.me/qorv_support","bot":"https://t.me/qorv_bot","email":"support@qorv.net",)"
      R"("download":"https://qorv.net/download/windows"},"diagnosticsAsked":false,)"
      R"("speed":{"running":false},"onboardingSeen":[],"firewall":""})";
  EXPECT_EQ(service_->View().Dump(), want);
  // The expected text still has revision 0, so reading the state by command must not pass through
  // changed().
  auto r = Call("state", "null");
  ASSERT_TRUE(r);
  EXPECT_EQ(Envelope(r).Dump(), R"({"result":)" + want + "}");

  // With no language stored, language() takes the option; "ru" is used only when both are empty.
  auto o = BaseOptions();
  o.Language = "en";
  Make(o);
  EXPECT_EQ(service_->View().Find("language")->AsString(), "en");
}

TEST_F(ServiceTest, ViewNormalisesStoredSettings) {
  struct Case {
    const char* name;
    std::function<void(store::Settings&)> set;
    const char* key;
    json::Value want;
  };
  // The log level cases show precedence: a stored "off" wins over coreLog and gives "", while an
  // unknown level with coreLog on becomes "warning".
  const Case cases[] = {
      {"unknown theme", [](store::Settings& s) { s.theme = "blue"; }, "theme", "dark"},
      {"known theme", [](store::Settings& s) { s.theme = "system"; }, "theme", "system"},
      {"unknown accent", [](store::Settings& s) { s.accent = "#000000"; }, "accent", "#bfa0f6"},
      {"known accent", [](store::Settings& s) { s.accent = "#c8f2a0"; }, "accent", "#c8f2a0"},
      {"retention 5", [](store::Settings& s) { s.logRetentionDays = 5; }, "logRetentionDays", 3},
      {"retention 7", [](store::Settings& s) { s.logRetentionDays = 7; }, "logRetentionDays", 7},
      {"level off", [](store::Settings& s) { s.logLevel = "off"; s.coreLog = true; }, "logLevel", ""},
      {"unknown level with core log", [](store::Settings& s) { s.logLevel = "loud"; s.coreLog = true; }, "logLevel",
       "warning"},
      {"absent level without core log", [](store::Settings& s) { s.coreLog = false; }, "logLevel", ""},
      {"debug", [](store::Settings& s) { s.logLevel = "debug"; }, "logLevel", "debug"},
      {"stored language wins", [](store::Settings& s) { s.language = "kk"; }, "language", "kk"},
      {"location", [](store::Settings& s) { s.locationId = "loc-7"; }, "locationId", "loc-7"},
      {"notifications off", [](store::Settings& s) { s.notificationsOff = true; }, "notifications", false},
  };
  for (const auto& c : cases) {
    auto o = BaseOptions();
    // An option differing from both "ru" and "kk" makes the stored language case prove that the
    // store beats the option.
    o.Language = "uz";
    // Each case gets its own data folder named after it, so settings cannot carry over; names must
    // stay unique and usable as folder names.
    o.DataDir = (root_ / c.name).string();
    Make(o);
    ASSERT_TRUE(service_->Store().UpdateSettings(c.set));
    EXPECT_EQ(*service_->View().Find(c.key), c.want) << c.name;
  }

  // Connection settings as the View shows them.
  ASSERT_TRUE(service_->Store().UpdateSettings([](store::Settings& s) {
    // The stored flags are negative and the View's are positive: dnsLeakOff and noRestore set to
    // true must appear as dnsProtection and restore set to false.
    s.connection.serviceRulesOff = true;
    s.connection.domains = {"example.org"};
    // A stored zero must reach the View as 0, not be replaced by the default of 50.
    s.connection.fragmentLength = 0;
    s.connection.dnsLeakOff = true;
    s.connection.noRestore = true;
    s.connection.splitMode = "except";
  }));
  const json::Value conn = *service_->View().Find("connection");
  // The profile is derived: service rules off plus one domain gives this value, where a fresh
  // store gives "server_rules".
  EXPECT_EQ(conn.Find("profile")->AsString(), "custom_exclusions");
  EXPECT_EQ(conn.Find("fragmentLength")->Dump(), "0");
  EXPECT_FALSE(conn.Find("dnsProtection")->AsBool());
  EXPECT_FALSE(conn.Find("restore")->AsBool());
  EXPECT_EQ(conn.Find("splitMode")->AsString(), "except");
}

TEST_F(ServiceTest, TelegramUserShowsAsAtName) {
  Make();
  ASSERT_TRUE(service_->Store().SaveSession(
      {.accessToken = "a", .refreshToken = "r", .expiresIn = 60, .user = {.id = "7", .telegramUsername = "qorvfan"}}));
  const json::Value v = service_->View();
  EXPECT_EQ(v.Find("email")->AsString(), "@qorvfan");
  EXPECT_TRUE(v.Find("signedIn")->AsBool());
}

// A started day counts as whole: 86,400 seconds ahead is 1 day, 86,401 is 2. The present moment,
// the past and unreadable text all give 0.
TEST(DaysLeftTest, RoundsUpAndIgnoresPastOrBadDates) {
  const WallTime now = WallTime(std::chrono::seconds(1'800'000'000));  // 2027-01-15T08:00:00Z
  struct Case {
    const char* expires;
    std::int64_t days;
  };
  const Case cases[] = {
      {"2027-01-15T09:00:00Z", 1}, {"2027-01-16T08:00:00Z", 1}, {"2027-01-16T08:00:01Z", 2},
      {"2027-01-15T07:59:59Z", 0}, {"2027-01-15T08:00:00Z", 0}, {"not a date", 0},
      {"", 0},                     {"2027-02-14T08:00:00+00:00", 30},
  };
  for (const auto& c : cases) EXPECT_EQ(DaysLeft(c.expires, now), c.days) << c.expires;
}

TEST_F(ServiceTest, ChangedBumpsRevisionAndCallsListenersInOrder) {
  Make();
  std::vector<std::pair<int, std::uint64_t>> seen;
  std::mutex mu;
  for (int id = 0; id < 2; ++id) {
    // The id is captured by value because the loop variable is gone when changed() calls the
    // listener.
    service_->OnChange([&, id](const json::Value& v) {
      std::lock_guard lock(mu);
      seen.emplace_back(id, *v.Find("revision")->AsUint64());
    });
  }
  service_->changed();
  service_->changed();
  // Two listeners and two changes give (0,1), (1,1), (0,2), (1,2): both listeners get one revision
  // before the next begins.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(0, std::uint64_t{1}));
  EXPECT_EQ(seen[1], std::make_pair(1, std::uint64_t{1}));
  EXPECT_EQ(seen[3], std::make_pair(1, std::uint64_t{2}));
  EXPECT_EQ(*service_->View().Find("revision")->AsUint64(), 2u);
}

TEST_F(ServiceTest, ShutdownCancelsTasksAndGivesUpOnStuckOnesAfterTenSeconds) {
  Make();
  std::promise<void> polite;
  std::future<void> politeEnded = polite.get_future();
  const Token life = service_->lifetime();
  ASSERT_TRUE(service_->spawn([&polite, life] {
    life.WaitCancelled();
    polite.set_value();
  }));
  // A task that ignores cancellation (a network call in progress, say).
  CancelSource release;
  // This task waits on a token of its own, so cancelling the Service's lifetime cannot end it.
  ASSERT_TRUE(service_->spawn([t = release.GetToken()] { t.WaitCancelled(); }));

  // Shutdown waits on the Service's clock: asleep until ten seconds have
  // passed on it, though the polite task has ended.
  const SteadyTime start = clock_.Steady();
  // Shutdown blocks until the clock moves, so it needs another thread while this one advances
  // time.
  std::future<bool> shutdown = std::async(std::launch::async, [this] { return service_->Shutdown(); });
  // Advancing before Shutdown sleeps would start its limit from a later time and break the exact
  // checks below.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.NextWake(), start + 10s);
  ASSERT_EQ(politeEnded.wait_for(5s), std::future_status::ready) << "cancellation did not reach the task";
  // 9,999 ms leaves the wait 1 ms short of its limit, so Shutdown must still be asleep; the next
  // step reaches 10,000 ms exactly.
  clock_.Advance(9999ms);
  EXPECT_EQ(clock_.Sleepers(), 1u);
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1ms);
  EXPECT_FALSE(shutdown.get());
  // A spawned task holds a shared pointer to the Service, so the stuck one must be let go for the
  // Service to be freed.
  release.Cancel();
}

}  // namespace
}  // namespace qorv::app
