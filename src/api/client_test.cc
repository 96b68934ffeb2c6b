// The client against the service double over real HTTPS on loopback:
// fallback, refresh, the error model, limits and cancellation.
#include "api/client.h"

#include <gtest/gtest.h>

#include "base/under_wine.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "api/fake_token_store.h"
#include "api/netx.h"
#include "api/testing/double_process.h"
#include "base/fake_clock.h"

namespace qorv::api {
namespace {

using json::Value;
using testing::DoubleProcess;
using namespace std::chrono_literals;

// Builds a JSON object in the order the pairs are written. Calls nest, so a fault can carry a
// whole answer: Obj({{"json", Obj({{"code", "x"}})}}).
Value Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Value o = Value::MakeObject();
  for (auto& [k, v] : members) o.Append(k, v);
  return o;
}

// Runs the client against one double process shared by the whole suite. SetUp resets the double's
// faults, direct address and request log, while each test brings its own token store and client,
// so suspension and session state do not carry over between tests.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The account must match the address and password that SignIn uses.
    auto d = DoubleProcess::Start({"--account", "ann@example.com:correct horse", "--order-pay-delay", "0.3"});
    // A failed start leaves double_ null. The check at the top of SetUp then fails each test
    // before anything dereferences the pointer.
    ASSERT_TRUE(d) << d.error().Text();
    double_ = d->release();
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(double_, nullptr);
    // Faults go first, since one that an earlier test queued but did not use up would hit this
    // test's requests. The log is cleared last, so counts start from zero.
    ASSERT_TRUE(double_->Control("DELETE", "faults"));
    ASSERT_TRUE(double_->Control("POST", "direct", Obj({{"state", "up"}})));
    ASSERT_TRUE(double_->Control("DELETE", "requests"));
  }

  // Without withDirect the direct URL stays empty and requests go to the primary address alone.
  // The header test checks several of these values on the wire, such as build 42 arriving as "42".
  Config MakeConfig(bool withDirect = false) {
    Config c;
    c.baseURL = double_->BaseURL();
    if (withDirect) c.directURL = double_->DirectURL();
    c.platform = "windows";
    c.appVersion = "1.1.0";
    c.appBuild = 42;
    c.userAgent = "QorvsVPN-Windows/1.1.0";
    c.caFile = double_->CaFile();
    return c;
  }

  // The client keeps references to the store and the clock, so a test must declare both before the
  // client to have them outlive it. A null clock selects the system clock.
  std::unique_ptr<Client> MakeClient(FakeTokenStore& store, bool withDirect = false, const Clock* clock = nullptr) {
    Options o;
    o.clock = clock;
    auto c = Client::New(store, o, MakeConfig(withDirect));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // Signs ann in through the service so the store holds real tokens.
  void SignIn(Client& client) {
    // Goes through the direct address when the client has one, so it adds to the request log.
    // Tests that count requests either allow for that or clear the log afterwards.
    auto s = client.EmailLogin(Token(), "ann@example.com", "correct horse");
    ASSERT_TRUE(s) << s.error().Text();
  }

  static DoubleProcess* double_;
};

DoubleProcess* ClientTest::double_ = nullptr;

// Each rejected address breaks one rule: plain http to a host that is not loopback, another
// scheme, a path not ending in "/", an empty host, user information before the host, a space in
// the path, or no scheme.
TEST(ParseBaseTest, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.example.net/v1/mobile/", true},
      {"https://[::1]:8443/v1/mobile/", true},
      {"http://127.0.0.1:8080/v1/mobile/", true},
      {"http://api.example.net/v1/mobile/", false},  // tokens in clear text
      {"ftp://api.example.net/v1/mobile/", false},
      {"https://api.example.net/v1/mobile", false},  // no trailing slash
      {"https:///v1/mobile/", false},
      {"https://api.example.net", false},
      {"https://user@api.example.net/v1/mobile/", false},
      {"https://api.example.net/v1/mob ile/", false},
      {"api.example.net/v1/mobile/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBase(c.url).has_value(), c.ok) << c.url;
  }
}

// Addresses are checked while the client is built, so these cases need no server. The prefix tells
// which of the two configured addresses was refused.
TEST(ClientNewTest, BadAddressesNameTheirField) {
  FakeTokenStore store;
  Config cfg;
  cfg.baseURL = "https://api.example.net/v1/mobile/";
  // Only the final "/" is missing here. The base address is valid, so the error must name the
  // direct one and quote it whole.
  cfg.directURL = "https://direct.example.net/v1/mobile";
  auto c = Client::New(store, {}, cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "direct url: \"https://direct.example.net/v1/mobile\" must be an absolute URL ending with /");
  // An empty direct address means there is none and is not an error, which leaves the http base
  // address as the only reason for the next refusal.
  cfg.directURL.clear();
  cfg.baseURL = "http://api.example.net/v1/mobile/";
  c = Client::New(store, {}, cfg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("base url: ")) << c.error().Text();
  cfg.baseURL = "https://api.example.net/v1/mobile/";
  EXPECT_TRUE(Client::New(store, {}, cfg));
}

TEST(ErrorTextTest, Formats) {
  Error withStatus = Error::Typed(ErrorDomain::kApi, "server_failure", "", 503);
  EXPECT_EQ(ErrorText(withStatus), "server_failure (http 503)");
  EXPECT_EQ(ErrorText(Error::Typed(ErrorDomain::kApi, "session_expired")), "session_expired");
  // Only the cause's text is appended; its own code, "response_too_large", does not show up in the
  // result.
  Error caused = Error::Typed(ErrorDomain::kApi, "no_network").WithCause(Error("response_too_large", "response too large"));
  EXPECT_EQ(ErrorText(caused), "no_network: response too large");
}

TEST_F(ClientTest, SendsIdentificationHeadersAndSortedEscapedQuery) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  SignIn(*client);
  Client::Request r;
  r.method = "GET";
  // The leading "/" must not double the one that ends the base address: the double logs the path
  // as "app/version".
  r.path = "/app/version";
  r.isPublic = false;
  // Given out of order on purpose. The space, "&" and "=" inside the value must arrive as %20, %26
  // and %3D, otherwise "x=1" would be read as a parameter of its own.
  r.query = {{"platform", "win dows&x=1"}, {"b", "2"}, {"a", "1"}};
  r.headers = {{"x-custom-thing", "v"}};
  auto resp = client->Send(Token(), r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  auto reqs = double_->Requests();
  ASSERT_TRUE(reqs);
  // The sign-in is in the log too, so the request under test is the last entry.
  const Value& last = reqs->back();
  EXPECT_EQ(last.Find("path")->AsString(), "app/version");
  EXPECT_EQ(last.Find("query")->AsString(), "a=1&b=2&platform=win%20dows%26x%3D1");
  EXPECT_TRUE(last.Find("authorized")->AsBool());
  const Value* h = last.Find("headers");
  ASSERT_NE(h, nullptr);
  auto header = [&](const char* name) {
    const Value* v = h->FindCaseless(name);
    return v ? v->AsString() : std::string("<none>");
  };
  EXPECT_EQ(header("X-App-Platform"), "windows");
  EXPECT_EQ(header("X-App-Version"), "1.1.0");
  EXPECT_EQ(header("X-App-Build"), "42");
  EXPECT_EQ(header("User-Agent"), "QorvsVPN-Windows/1.1.0");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("X-Custom-Thing"), "v");
  EXPECT_EQ(header("Content-Type"), "<none>");  // no body, no content type
}

TEST_F(ClientTest, RefusesLineBreaksInHeaderValuesBeforeSending) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  SignIn(*client);
  // Fetches a real subscription id for the path, so that the etag is the only bad part of the call
  // below. The log is cleared afterwards.
  auto subs = client->Subscriptions(Token());
  ASSERT_TRUE(subs && !subs->empty());
  ASSERT_TRUE(double_->Control("DELETE", "requests"));
  // The etag travels as a header value, where the line break would start a second header. The zero
  // count below shows that the call fails before anything is sent.
  auto r = client->TunnelConfig(Token(), subs->front().id, "", "\"abc\"\r\nX-Evil: 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "invalid_argument");
  EXPECT_EQ(double_->CountRequests("subscriptions/" + subs->front().id + "/config"), 0);
}

// Walks through one suspension on a fake clock that moves only by Advance, so the ten minutes pass
// without waiting. The request counts are not reset in between and add up across the steps.
TEST_F(ClientTest, DeadDirectAddressFallsBackAndStaysSuspendedForTenMinutes) {
  FakeClock clock;
  FakeTokenStore store;
  auto client = MakeClient(store, /*withDirect=*/true, &clock);
  SignIn(*client);  // a POST while the direct address is alive: served there
  EXPECT_EQ(double_->CountRequests("auth/email/login", "direct"), 1);
  EXPECT_EQ(double_->CountRequests("auth/email/login", "primary"), 0);

  ASSERT_TRUE(double_->Control("POST", "direct", Obj({{"state", "dead"}})));
  // The direct attempt fails, the primary address answers the same call, and the suspension starts
  // at this moment of the fake clock.
  auto me = client->Me(Token());
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->email, "ann@example.com");
  EXPECT_EQ(double_->CountRequests("me", "primary"), 1);

  // Alive again, but suspended: the next requests skip it.
  ASSERT_TRUE(double_->Control("POST", "direct", Obj({{"state", "up"}})));
  clock.Advance(9min);
  ASSERT_TRUE(client->Me(Token()));
  EXPECT_EQ(double_->CountRequests("me", "direct"), 0);
  EXPECT_EQ(double_->CountRequests("me", "primary"), 2);

  // 9 min and 61 s make 601 s, just past the 600 s of the suspension, so the direct address is
  // tried first again.
  clock.Advance(61s);
  ASSERT_TRUE(client->Me(Token()));
  EXPECT_EQ(double_->CountRequests("me", "direct"), 1);
}

// A JSON answer counts as the service's own and is final, even as a 404 or 503. An HTML page or a
// redirect comes from something in between, so a GET is repeated on the primary address. A POST is
// repeated after 405, which refuses the method, but not after an HTML 503, since it may already
// have taken effect.
TEST_F(ClientTest, DirectAnswersThatAreNotTheServiceGoToThePrimary) {
  struct Case {
    const char* name;
    const char* method;  // of the endpoint used below
    int status;
    const char* contentType;
    bool repeatedOnPrimary;
    const char* code;  // of the call; "" for success
  } cases[] = {
      {"html 404 on GET", "GET", 404, "text/html", true, ""},
      {"json 404 on GET", "GET", 404, "application/json", false, "config_revoked"},
      {"405 on POST", "POST", 405, "text/plain", true, ""},
      {"html 503 on GET", "GET", 503, "text/html", true, ""},
      {"html 503 on POST", "POST", 503, "text/html", false, "server_failure"},
      {"json 503 on GET", "GET", 503, "application/json", false, "server_failure"},
      {"302 redirect on GET", "GET", 302, "text/html", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case: the suspension is kept in the client, and one left by an earlier
    // case would keep the next from trying the direct address at all.
    FakeTokenStore store;
    auto client = MakeClient(store, /*withDirect=*/true);
    SignIn(*client);
    ASSERT_TRUE(double_->Control("DELETE", "requests"));
    std::string path = std::string(c.method) == "GET" ? "me" : "devices/register";
    // Every case sends the Location header, but it matters only for the 302. It points to a port
    // where nothing listens, so following it would fail instead of giving the primary address's
    // answer.
    ASSERT_TRUE(double_->AddFault(Obj({{"path", path}, {"listener", "direct"}, {"status", c.status},
                                       {"content_type", c.contentType}, {"body", "{\"code\":\"gone\"}"},
                                       {"headers", Obj({{"Location", "https://127.0.0.1:1/elsewhere"}})}})));
    // Starts as success. The GET branch copies only an error into it, so both endpoints can be
    // checked through one Result<void>.
    Result<void> r;
    if (std::string(c.method) == "GET") {
      if (auto me = client->Me(Token()); !me) r = Fail(me.error());
    } else {
      r = client->RegisterDevice(Token(), "PC", "10.0");
    }
    EXPECT_EQ(double_->CountRequests(path, "primary"), c.repeatedOnPrimary ? 1 : 0);
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), c.code);
    }
    // Removes a fault the case did not use up before it can meet the next case's requests.
    ASSERT_TRUE(double_->Control("DELETE", "faults"));
  }
}

// Once a POST has been written, the client cannot know whether the service acted on it, so a
// dropped connection is reported rather than repeated. Status 0 marks that no answer came.
TEST_F(ClientTest, WrittenPostThatFailsOnDirectIsNotRepeated) {
  FakeTokenStore store;
  auto client = MakeClient(store, /*withDirect=*/true);
  SignIn(*client);
  ASSERT_TRUE(double_->Control("DELETE", "requests"));
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "devices/register"}, {"listener", "direct"}, {"drop", true}})));
  auto r = client->RegisterDevice(Token(), "PC", "10.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "no_network");
  EXPECT_EQ(r.error().Status(), 0);
  EXPECT_EQ(double_->CountRequests("devices/register", "direct"), 1);
  EXPECT_EQ(double_->CountRequests("devices/register", "primary"), 0);

  // A GET is safe to repeat (the transport may itself retry on a fresh
  // connection first, so the direct address drops every attempt).
  ASSERT_TRUE(double_->Control("POST", "direct", Obj({{"state", "up"}})));
  FakeTokenStore store2;
  // A fresh client has no suspension yet, so its GET does start at the direct address.
  auto client2 = MakeClient(store2, true);
  SignIn(*client2);
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "me"}, {"listener", "direct"}, {"drop", true}, {"times", -1}})));
  EXPECT_TRUE(client2->Me(Token()));
  EXPECT_EQ(double_->CountRequests("me", "primary"), 1);
}

// Six callers get 401 with the same expired token. One of them refreshes while the others wait,
// and all then retry with the new token.
TEST_F(ClientTest, ConcurrentCallersShareOneRefresh) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  SignIn(*client);
  std::string oldRefresh = store.RefreshToken();
  ASSERT_TRUE(double_->Control("POST", "expire-access"));
  ASSERT_TRUE(double_->Control("DELETE", "requests"));
  // The refresh answer is held back so that every caller has its 401 first.
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "auth/refresh"}, {"delay_ms", 300}})));

  constexpr int kCallers = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      if (client->Subscriptions(Token())) ++ok;
    });
  }
  // All threads must have ended before the counter and the store are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kCallers);
  EXPECT_EQ(double_->CountRequests("auth/refresh"), 1);
  // Twelve requests for six callers: the refused first attempt and one retry each. Fewer would
  // mean that a caller started after the refresh and did not test the sharing.
  EXPECT_EQ(double_->CountRequests("subscriptions"), 2 * kCallers);
  EXPECT_NE(store.RefreshToken(), oldRefresh);  // rotated and stored
}

TEST_F(ClientTest, RejectedRefreshLosesTheSessionOnce) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  std::atomic<int> lost{0};
  // The callback runs on the thread that finds the loss, here the one calling Me, so the counter
  // is already up to date when Me returns.
  client->SetOnSessionLost([&] { ++lost; });
  // The service knows neither token, so the request gets 401 and the refresh that follows is
  // rejected as well. That rejection is what ends the session.
  store.Set("at-stale", "rt-revoked");
  auto r = client->Me(Token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "session_expired");
  EXPECT_EQ(r.error().Status(), 401);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_TRUE(store.AccessToken().empty());
  EXPECT_TRUE(store.RefreshToken().empty());

  // Signed out now: nothing is sent at all.
  ASSERT_TRUE(double_->Control("DELETE", "requests"));
  auto again = client->Subscriptions(Token());
  ASSERT_FALSE(again);
  // The text has no "(http 401)" this time: the call fails for lack of a session, before any
  // request, so there is no status.
  EXPECT_EQ(ErrorText(again.error()), "session_expired");
  EXPECT_EQ(double_->Requests()->size(), 0u);
  EXPECT_EQ(lost.load(), 1);
}

// Two 401 answers in one call: the first leads to a refresh, the second ends the call with
// session_expired. The second does not clear the store, which still holds "at-new" and the earlier
// refresh token.
TEST_F(ClientTest, RefreshAnswerWithoutRefreshTokenKeepsTheCurrentOne) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  SignIn(*client);
  std::string refresh = store.RefreshToken();
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "me"}, {"status", 401}, {"json", Obj({{"code", "token_expired"}})}})));
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "auth/refresh"}, {"status", 200},
                                     {"json", Obj({{"access_token", "at-new"}, {"expires_in", 60}})}})));
  auto r = client->Me(Token());  // the retry with "at-new" is refused by the service
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "session_expired");
  EXPECT_EQ(store.AccessToken(), "at-new");
  EXPECT_EQ(store.RefreshToken(), refresh);
}

// The refresh answer is held back for 600 ms so that the sign-out falls between its request and
// its answer. When it arrives, its tokens no longer belong to the current session and must not be
// saved.
TEST_F(ClientTest, RefreshFinishingAfterLogoutDoesNotRestoreTheSession) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  SignIn(*client);
  ASSERT_TRUE(double_->Control("POST", "expire-access"));
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "auth/refresh"}, {"delay_ms", 600}})));
  // Starts as a failure with a code of its own, so a result the thread did not set could not pass
  // for session_expired.
  Result<User> me = Fail("unset");
  std::thread caller([&] { me = client->Me(Token()); });
  // Wait (bounded) until the refresh is on the wire, then sign out.
  for (int i = 0; i < 100 && double_->CountRequests("auth/refresh") == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(double_->CountRequests("auth/refresh"), 1);
  auto out = client->Logout(Token());
  // The thread writes me, so it has to be joined before me is read, and before a failing assertion
  // can leave the test.
  caller.join();
  EXPECT_TRUE(out) << out.error().Text();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().Code(), "session_expired");
  EXPECT_TRUE(store.AccessToken().empty());
  EXPECT_TRUE(store.RefreshToken().empty());
}

// 401 is not in the table because it starts a refresh instead of mapping directly. Statuses
// without an entry of their own, such as 418 or an unfollowed 302, become "unknown", and 599 shows
// that the 5xx range is covered to its end.
TEST_F(ClientTest, StatusesMapToCodesWithTheServiceReason) {
  struct Case {
    int status;
    const char* code;
  } cases[] = {
      {400, "unknown"},       {402, "subscription_expired"}, {403, "subscription_expired"},
      {404, "config_revoked"}, {410, "config_revoked"},       {409, "device_limit_reached"},
      {429, "too_many_attempts"}, {418, "unknown"},           {302, "unknown"},
      {500, "server_failure"}, {503, "server_failure"},      {599, "server_failure"},
  };
  FakeTokenStore store;
  auto client = MakeClient(store);
  SignIn(*client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The answer carries both "error" and "code". The reason must come from "code": for 404 it is
    // "reason_404", and the text reads "config_revoked (http 404)".
    ASSERT_TRUE(double_->AddFault(Obj({{"path", "devices"}, {"status", c.status},
                                       {"json", Obj({{"error", "x"}, {"code", "reason_" + std::to_string(c.status)}})}})));
    auto r = client->Devices(Token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.code);
    EXPECT_EQ(r.error().Status(), c.status);
    EXPECT_EQ(r.error().Reason(), "reason_" + std::to_string(c.status));
    EXPECT_EQ(ErrorText(r.error()), std::string(c.code) + " (http " + std::to_string(c.status) + ")");
    ASSERT_NE(r.error().FindDomain(ErrorDomain::kApi), nullptr);
  }
}

// The status stays 200 in these errors because the service did answer; only the body could not be
// used. That sets them apart from failures without an answer, which have status 0.
TEST_F(ClientTest, BadAnswerBodiesAreServerFailures) {
  struct Case {
    const char* name;
    Value fault;
  } cases[] = {
      {"not json", Obj({{"status", 200}, {"invalid_json", true}})},
      {"html", Obj({{"status", 200}, {"body", "<html>portal</html>"}, {"content_type", "text/html"}})},
      {"wrong member type", Obj({{"status", 200}, {"json", Obj({{"id", 5}})}})},
      {"array instead of object", Obj({{"status", 200}, {"body", "[1,2]"}})},
  };
  FakeTokenStore store;
  auto client = MakeClient(store);
  SignIn(*client);
  // Taken by non-const reference because the path is added to each case's fault just below.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault.Set("path", "me");
    ASSERT_TRUE(double_->AddFault(c.fault));
    auto r = client->Me(Token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), "server_failure");
    EXPECT_EQ(r.error().Status(), 200);
  }
  // A blank 2xx body is an empty record, not a failure.
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "me"}, {"status", 200}, {"body", " \n "}})));
  auto blank = client->Me(Token());
  ASSERT_TRUE(blank) << blank.error().Text();
  EXPECT_TRUE(blank->id.empty());
}

TEST_F(ClientTest, BodiesOverEightMebibytesFail) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  Client::Request r;
  r.method = "GET";
  r.path = "catalogue";
  // Public, so the test needs no sign-in. Send also returns the body undecoded, which lets its
  // size be compared directly.
  r.isPublic = true;
  // 8 << 20 is 8388608 bytes. A body of exactly that size passes, and one byte more fails.
  constexpr int kCap = 8 << 20;
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "catalogue"}, {"status", 200}, {"body_size", kCap}})));
  auto exact = client->Send(Token(), r);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->body.size(), static_cast<size_t>(kCap));

  ASSERT_TRUE(double_->AddFault(Obj({{"path", "catalogue"}, {"status", 200}, {"body_size", kCap + 1}})));
  auto over = client->Send(Token(), r);
  ASSERT_FALSE(over);
  // Although the double answers 200, an oversized body counts as no answer at all: status 0, with
  // the transport's error as the cause.
  EXPECT_EQ(over.error().Code(), "no_network");
  EXPECT_EQ(over.error().Status(), 0);
  EXPECT_EQ(ErrorText(over.error()), "no_network: response too large");
}

TEST_F(ClientTest, CancelStopsARequestInFlight) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "catalogue"}, {"delay_ms", 8000}})));
  CancelSource cancel;
  std::thread canceller([&] {
    // Bounded wait for the request to reach the double, then cancel.
    for (int i = 0; i < 100 && double_->CountRequests("catalogue") == 0; ++i) std::this_thread::sleep_for(10ms);
    cancel.Cancel();
  });
  // Started before the call, so the measured time includes the canceller's wait of about a second
  // at most.
  auto start = std::chrono::steady_clock::now();
  auto r = client->Catalogue(cancel.GetToken());
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, since an early return with the thread still running would end
  // the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "no_network");  // cancelled by the caller, not a deadline
  // Far from the 8 s the answer would take. Wine's WinHTTP lets go of a
  // closed request only once its pending receive ends, so there the
  // transport's bounded wait for that (5 s) is what ends the call.
  EXPECT_LT(took, base::UnderWine() ? 7s : 3s);
}

TEST_F(ClientTest, ServerThatNeverAnswersHitsTheDeadline) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "catalogue"}, {"delay_ms", 8000}})));
  // 700 ms is far below the 8 s delay, so the deadline ends the call. It gives server_unreachable,
  // where a cancel by the caller gives no_network.
  auto deadline = CancelSource::WithTimeout(Token(), 700ms);
  auto r = client->Catalogue(deadline.GetToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "server_unreachable");
  EXPECT_EQ(r.error().Status(), 0);
}

// Calls the transport without the client, so the errors show its own codes before the client turns
// them into the short ones.
TEST_F(ClientTest, TransportLimitsEndSilentServers) {
  auto http = NewPlatformTransport();
  ASSERT_TRUE(http);
  HttpRequest req;
  req.method = "GET";
  req.url = double_->BaseURL() + "catalogue";
  req.caFile = double_->CaFile();

  ASSERT_TRUE(double_->AddFault(Obj({{"path", "catalogue"}, {"delay_ms", 8000}})));
  req.responseHeaderTimeout = 400ms;
  auto out = (*http)->Do(Token(), req);
  ASSERT_FALSE(out.response);
  EXPECT_EQ(out.response.error().Code(), codes::kTimedOut);
  // Set even though the call failed: the request had gone out before the limit ran out. This is
  // the distinction that decides whether a POST may be repeated.
  EXPECT_TRUE(out.requestWritten);

  ASSERT_TRUE(double_->AddFault(Obj({{"path", "catalogue"}, {"delay_ms", 8000}})));
  // Raised above the 8 s delay so that only the overall limit can end this attempt.
  req.responseHeaderTimeout = 20s;
  req.overallTimeout = 400ms;
  out = (*http)->Do(Token(), req);
  ASSERT_FALSE(out.response);
  EXPECT_EQ(out.response.error().Code(), codes::kTimedOut);

  // An address that does not verify against the trusted authority is refused.
  req.overallTimeout = 5s;
  // Without the double's authority its certificate cannot be verified. The longer overall limit
  // leaves time for the handshake, so the failure is not a timeout.
  req.caFile.clear();
  out = (*http)->Do(Token(), req);
  ASSERT_FALSE(out.response);
  EXPECT_EQ(out.response.error().Code(), codes::kTransportFailed);
}

TEST_F(ClientTest, RefusedConnectionsAndUnknownHostsAreNoNetwork) {
  FakeTokenStore store;
  Config cfg = MakeConfig();
  // Nothing is expected to listen on port 1, so the connection is refused at once.
  cfg.baseURL = "https://127.0.0.1:1/v1/mobile/";
  auto client = Client::New(store, {}, cfg);
  ASSERT_TRUE(client);
  auto r = (*client)->Catalogue(Token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "no_network");

  // The .invalid domain is reserved and does not resolve. The client reports the same no_network
  // as for a refused connection, and only the cause tells the two apart.
  cfg.baseURL = "https://no-such-host.invalid/v1/mobile/";
  client = Client::New(store, {}, cfg);
  ASSERT_TRUE(client);
  r = (*client)->Catalogue(Token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "no_network");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Code(), codes::kResolveFailed);
}

// While the kill switch holds, names are resolved by the in-process resolver,
// never by the system's.
TEST_F(ClientTest, FirewallActiveResolvesThroughTheInProcessResolver) {
  // Counts lookups and knows the single name "localhost". With fail set it refuses that one too.
  struct CountingResolver : netx::Resolver {
    std::atomic<int> calls{0};
    bool fail = false;
    Result<std::vector<std::string>> LookupHost(const Token&, const std::string& host) override {
      ++calls;
      if (fail || host != "localhost") return Fail(codes::kResolveFailed, "no such host");
      return std::vector<std::string>{"127.0.0.1"};
    }
  };
  auto resolver = std::make_shared<CountingResolver>();
  netx::SetInProcessResolver(resolver);
  FakeTokenStore store;
  Config cfg = MakeConfig();
  // Uses a name instead of an IP address, because an address would need no lookup and the resolver
  // would not be asked.
  cfg.baseURL = "https://localhost:" + std::to_string(double_->Port()) + "/v1/mobile/";
  auto client = Client::New(store, {}, cfg);
  ASSERT_TRUE(client);

  ASSERT_TRUE((*client)->Catalogue(Token()));
  EXPECT_EQ(resolver->calls.load(), 0);  // firewall off: the system's resolver

  netx::SetFirewallActive(true);
  auto on = (*client)->Catalogue(Token());
  // The system's resolver can find localhost, as the first call showed, so a failure here proves
  // that there is no fallback to it.
  resolver->fail = true;
  auto refused = (*client)->Catalogue(Token());
  // The switch and the resolver are global to the process. They are restored before the
  // assertions, because a failing one returns early and would leave them set for later tests.
  netx::SetFirewallActive(false);
  netx::SetInProcessResolver(nullptr);
  ASSERT_TRUE(on) << on.error().Text();
  // Two calls for two requests: the second looked the name up again instead of reusing the first
  // result.
  EXPECT_EQ(resolver->calls.load(), 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "no_network");
}

TEST_F(ClientTest, NoSecretReachesAnErrorText) {
  FakeTokenStore store;
  auto client = MakeClient(store);
  std::vector<Error> errors;
  // Takes any Result type and keeps only the error. A call that unexpectedly succeeds adds
  // nothing, which the size check further down guards against.
  auto keep = [&](auto r) {
    if (!r) errors.push_back(r.error());
  };
  const std::string password = "s3cret-Passw0rd";
  keep(client->EmailLogin(Token(), "ann@example.com", password));
  auto challenge = client->RequestEmailCode(Token(), "ann@example.com", "en");
  ASSERT_TRUE(challenge);
  auto code = double_->MailCode("ann@example.com");
  ASSERT_TRUE(code);
  // Picks a code sure to differ from the mailed one, even if that happens to be "000000".
  std::string wrong = *code == "000000" ? "000001" : "000000";
  keep(client->VerifyEmailCode(Token(), challenge->challengeId, "ann@example.com", wrong));
  keep(client->OIDCExchange(Token(), "oc-secretcode", "verifier-secret-123"));
  // Both made-up tokens are sent, the first with the request and the second with the refresh after
  // its 401, so either could end up in an error text.
  store.Set("at-secret-access", "rt-secret-refresh");
  keep(client->Me(Token()));
  // Failures without an answer carry the transport's text as cause.
  Config cfg = MakeConfig();
  cfg.baseURL = "https://127.0.0.1:1/v1/mobile/";
  auto dead = Client::New(store, {}, cfg);
  ASSERT_TRUE(dead);
  // The rejected refresh above emptied the store. Without new tokens the last Me would fail before
  // sending and not reach the transport's error.
  store.Set("at-secret-access", "rt-secret-refresh");
  keep((*dead)->EmailLogin(Token(), "ann@example.com", password));
  keep((*dead)->Me(Token()));
  // Six calls are expected to fail. The lower bound keeps the loop from passing on an empty or
  // nearly empty list.
  ASSERT_GE(errors.size(), 5u);
  for (const auto& e : errors) {
    // Checks the client's text, the error's own text and the service's reason, each against all
    // six values.
    for (const std::string& text : {ErrorText(e), e.Text(), e.Reason()}) {
      for (const std::string& secret : {password, wrong, std::string("oc-secretcode"), std::string("verifier-secret-123"),
                                        std::string("at-secret-access"), std::string("rt-secret-refresh")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace qorv::api
