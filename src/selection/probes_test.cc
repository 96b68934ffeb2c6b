// The race and fallback rules of the probe primitives, driven by checks
// whose timing the test controls. The wire formats (data probe, blocked
// site) are tested end to end through a real core in src/tunnel.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "selection/probes.h"

namespace qorv::selection {
namespace {

using namespace std::chrono_literals;

Result R(std::string_view code, std::int64_t bytes = 0) { return Result{std::string(code), {}, bytes}; }

// A check that answers code after delay, or "cancelled" when its token ends
// first; records that it ran.
struct Scripted {
  std::string code;
  std::chrono::milliseconds delay{0};
};

// Notes which checks ran and which were cut short. The mutex is needed because the races call Run
// from several task threads.
class Recorder {
 public:
  // The name is noted before the delay, so Started is true even for a check that is cancelled
  // while it sleeps.
  Result Run(const Token& t, const std::string& name, const Scripted& s) {
    {
      std::lock_guard lock(mu_);
      started_.push_back(name);
    }
    if (t.SleepFor(s.delay)) {
      std::lock_guard lock(mu_);
      cancelled_.push_back(name);
      return R(codes::kCancelled);
    }
    return R(s.code);
  }
  bool Started(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::find(started_.begin(), started_.end(), name) != started_.end();
  }
  bool Cancelled(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::find(cancelled_.begin(), cancelled_.end(), name) != cancelled_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> started_, cancelled_;
};

// Each case plays a whole race in real time and checks the winner, the slots that ran and an upper
// limit on the duration.
TEST(HedgedRace, WinnersLosersAndStaggeredStarts) {
  struct Case {
    const char* name;
    std::vector<Scripted> slots;
    std::chrono::milliseconds timeout;
    int want;
    std::vector<bool> started;  // which slots got as far as their check
  };
  // In the first case slot 0 fails at 100 ms, slot 1 starts at 400 ms and verifies at 900 ms, and
  // slot 2, due at 2000 ms, is cancelled while it still waits.
  const Case cases[] = {
      {"second slot verifies before the third may start",
       {{"transport_failed", 100ms}, {"verified", 500ms}, {"verified", 0ms}}, 5000ms, 1, {true, true, false}},
      {"all fail", {{"http_failed", 0ms}, {"timeout", 0ms}}, 5000ms, -1, {true, true}},
      {"backup verification wins too", {{"verified_backup", 50ms}}, 5000ms, 0, {true}},
      {"time runs out", {{"verified", 3000ms}}, 200ms, -1, {true}},
      {"no slots", {}, 1000ms, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::vector<int> reported;
    // Only starts needs a lock: onStart runs on the slots' threads, while onResult fills reported
    // on this one.
    std::mutex startMu;
    std::vector<int> starts;
    const auto begin = std::chrono::steady_clock::now();
    const int got = HedgedRace(
        Token(), static_cast<int>(c.slots.size()), c.timeout,
        [&](const Token& t, int i) { return rec.Run(t, std::to_string(i), c.slots[static_cast<std::size_t>(i)]); },
        [&](int i, const Result&) { reported.push_back(i); },
        [&](int i) {
          std::lock_guard lock(startMu);
          starts.push_back(i);
        });
    EXPECT_EQ(got, c.want);
    // The margin of 1500 ms leaves room for slow scheduling, yet the 200 ms case would still fail
    // if the race sat out its check of 3000 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, c.timeout + 1500ms);
    for (std::size_t i = 0; i < c.started.size(); ++i) {
      EXPECT_EQ(rec.Started(std::to_string(i)), c.started[i]) << "slot " << i;
    }
    if (c.want >= 0) {
      // The race stops taking results at the first verified one, so the winner must be the last
      // slot reported.
      EXPECT_EQ(reported.back(), c.want);
    }
    // onStart is called exactly for the slots whose check ran.
    std::lock_guard lock(startMu);
    for (int s : starts) EXPECT_TRUE(rec.Started(std::to_string(s)));
  }
}

TEST(HedgedRace, LosersAreCancelledWhenOneWins) {
  Recorder rec;
  const int got = HedgedRace(
      Token(), 2, 5s,
      [&](const Token& t, int i) {
        // Slot 1 starts at 400 ms and verifies at once, when slot 0 still has about 3600 ms to
        // sleep.
        return rec.Run(t, std::to_string(i), i == 0 ? Scripted{"verified", 4000ms} : Scripted{"verified", 0ms});
      },
      nullptr, nullptr);
  EXPECT_EQ(got, 1);
  // This can be checked right after the call because HedgedRace waits for its tasks, so slot 0 has
  // already noted its cancellation.
  EXPECT_TRUE(rec.Cancelled("0"));
}

TEST(ProbeEndpoints, EndpointsDecideAndVetoTheBackup) {
  struct Case {
    const char* name;
    std::vector<Scripted> endpoints;
    std::optional<Scripted> backup;
    bool busyCountsAsFailure;
    std::string want;
    bool backupStarts;
  };
  // With the 3 s timeout used below, the backup timer fires at 1000 ms. The tampered download is
  // reported at 1300 ms, when the backup is running and would verify at 2000 ms; an endpoint that
  // verifies at 10 ms leaves the backup unstarted.
  const Case cases[] = {
      {"busy counts as failure: the backup verifies", {{"rate_limited", 0ms}}, Scripted{"verified_backup", 50ms},
       true, "verified_backup", true},
      {"busy vetoes the backup", {{"rate_limited", 0ms}}, Scripted{"verified_backup", 50ms}, false, "rate_limited",
       false},
      {"a tampered download cancels a running backup", {{"hash_mismatch", 1300ms}},
       Scripted{"verified_backup", 1000ms}, true, "hash_mismatch", true},
      {"the endpoint's failure is reported over the backup's", {{"http_failed", 0ms}}, Scripted{"dns", 10ms}, true,
       "http_failed", true},
      {"endpoint verifies", {{"verified", 10ms}}, Scripted{"verified_backup", 0ms}, true, "verified", false},
      {"second endpoint verifies", {{"http_failed", 0ms}, {"verified", 0ms}}, std::nullopt, true, "verified",
       false},
      {"no endpoints: the backup alone", {}, Scripted{"verified_backup", 0ms}, true, "verified_backup", true},
      {"nothing to probe", {}, std::nullopt, true, "probe_unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::vector<std::string> urls;
    std::map<std::string, Scripted> byUrl;
    for (std::size_t i = 0; i < c.endpoints.size(); ++i) {
      urls.push_back("https://e" + std::to_string(i));
      byUrl[urls.back()] = c.endpoints[i];
    }
    BackupCheck backup;
    // Without a backup in the case the function stays empty, which ProbeEndpoints takes as having
    // no fallback.
    if (c.backup) backup = [&](const Token& t) { return rec.Run(t, "backup", *c.backup); };
    const Result r = ProbeEndpoints(Token(), urls, 3s, backup, c.busyCountsAsFailure,
                                    [&](const Token& t, const std::string& url) { return rec.Run(t, url, byUrl[url]); });
    EXPECT_EQ(r.code, c.want);
    EXPECT_EQ(rec.Started("backup"), c.backupStarts);
  }
}

// The first endpoint starts at once and the second at 300 ms, so both are asleep when the time
// ends at 400 ms. The third URL is beyond the limit of two and is dropped.
TEST(ProbeEndpoints, OnlyTwoEndpointsAndTheTimeout) {
  Recorder rec;
  const std::vector<std::string> urls = {"https://a", "https://b", "https://c"};
  const Result r = ProbeEndpoints(Token(), urls, 400ms, nullptr, true, [&](const Token& t, const std::string& url) {
    return rec.Run(t, url, Scripted{"verified", 5000ms});
  });
  EXPECT_EQ(r.code, "timeout");
  // Exact equality holds because a timeout reports the configured limit and not the time that
  // passed.
  EXPECT_EQ(r.duration, std::chrono::nanoseconds(400ms));
  EXPECT_TRUE(rec.Started("https://b"));
  EXPECT_FALSE(rec.Started("https://c"));
  EXPECT_TRUE(rec.Cancelled("https://a"));
}

TEST(FailureCode, MapsTheErrorChain) {
  CancelSource cancelled;
  cancelled.Cancel();
  struct Case {
    Error error;
    bool tokenEnded;
    const char* want;
  };
  // The same refused connection appears twice, to show that an ended token alone turns
  // "transport_failed" into "timeout". The wrapped errors check that codes are found below the
  // outermost error, and the two with a general code check the search in the text.
  const Case cases[] = {
      {Error::Wrap("send", Error("resolve_failed", "no such host")), false, "dns"},
      {Error("deadline_exceeded"), false, "timeout"},
      {Error("timed_out", "operation timed out"), false, "timeout"},
      {Error("connect_failed", "refused"), true, "timeout"},
      {Error::Wrap("send", Error("tls_failed", "certificate verify failed")), false, "tls"},
      {Error("transport_failed", "remote error: tls: bad certificate"), false, "tls"},
      {Error("transport_failed", "x509: unknown authority"), false, "tls"},
      {Error("connect_failed", "refused"), false, "transport_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.Text());
    EXPECT_EQ(failureCode(c.tokenEnded ? cancelled.GetToken() : Token(), c.error), c.want);
  }
}

// A client whose answer depends on the URL: a status, a body of n bytes
// after a delay. Enough for the blocked-site rules.
class SiteClient : public HttpClient {
 public:
  struct Site {
    int status = 200;
    std::size_t bytes = 0;
    std::chrono::milliseconds delay{0};
  };
  std::map<std::string, Site> sites;
  std::atomic<int> sent{0};
  // Guards asked, since the tasks of a race call Send at the same time.
  std::mutex mu;
  std::vector<std::string> asked;

  qorv::Result<void> Send(const Token& token, const HttpRequest& request,
                    const std::function<bool(const HttpResponse&)>& onHead,
                    const std::function<bool(std::string_view)>& onData) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(request.url);
    }
    // A URL that the test did not list makes at() throw.
    const Site& s = sites.at(request.url);
    if (token.SleepFor(s.delay)) return std::unexpected(token.Err());
    HttpResponse r;
    r.status = s.status;
    // A callback that stops the reading gives success, as the HttpClient contract demands; the
    // probe has to remember for itself why it stopped.
    if (!onHead(r)) return {};
    const std::string body(s.bytes, 'x');
    // The body goes out in pieces, so that a probe can stop partway: 40000 bytes arrive as 16384,
    // 16384 and 7232.
    for (std::size_t off = 0; off < body.size(); off += 16384) {
      if (!onData(std::string_view(body).substr(off, 16384))) return {};
    }
    return {};
  }
  void CloseIdle() override {}
};

TEST(BlockedSite, HowMuchOfThePageCounts) {
  SiteClient client;
  client.sites = {{"https://a/", {200, 40000}},
                  {"https://b/", {200, 1 << 20}},
                  {"https://c/", {200, 1000}},
                  {"https://d/", {301, 0}}};
  struct Case {
    const char* url;
    const char* code;
    std::int64_t downloaded;
  };
  // The large page is cut off after four pieces, at 65536 bytes. The page of 1000 bytes ends
  // normally but lies below the minimum of 32768, and the redirect is refused at its head.
  const Case cases[] = {{"https://a/", "verified_backup", 40000},
                        {"https://b/", "verified_backup", 65536},
                        {"https://c/", "incomplete_body", 1000},
                        {"https://d/", "http_failed", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Result r = BlockedSite(Token(), client, c.url);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.downloaded, c.downloaded);
  }
}

// The slow site is asked at once and would answer after 2000 ms; the fast one is asked at 300 ms
// and wins, before the third is due.
TEST(BlockedSiteRace, FirstVerifiedWinsAndLaterSitesNeverStart) {
  SiteClient client;
  client.sites = {{"https://slow/", {200, 40000, 2000ms}},
                  {"https://fast/", {200, 40000, 0ms}},
                  {"https://third/", {200, 40000, 0ms}}};
  const Result r = BlockedSiteRace(Token(), client, {"https://slow/", "https://fast/", "https://third/"});
  EXPECT_EQ(r.code, "verified_backup");
  std::lock_guard lock(client.mu);
  // The third site's task was cancelled during its 600 ms stagger.
  EXPECT_EQ(std::count(client.asked.begin(), client.asked.end(), "https://third/"), 0);
  // The lock on client.mu is still held here. That works because an empty list returns before any
  // Send, which would take the same mutex.
  EXPECT_EQ(BlockedSiteRace(Token(), client, {}).code, "probe_unavailable");
}

}  // namespace
}  // namespace qorv::selection
