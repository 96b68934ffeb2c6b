// The account side of the Service against the service double over HTTPS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/testing/double_process.h"
#include "app/testing/online_fixture.h"
#include "tunnel/fake_engine.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;
using api::testing::DoubleProcess;

// The tests steer the Service from three sides: Call and CodeOf send it commands, double_ counts
// the requests that reach the network and injects faults, and clock_ is moved by hand. Waits for
// background work go through WaitView or clock_.WaitForSleepers, since a command may answer before
// the work it started has ended.
class AccountTest : public testing::OnlineFixture {};

// Follows one code from the request to its use: input refused on this side, the resend delay, a
// wrong attempt, then the right code. The steps depend on their order, since the challenge made by
// requestCode has to outlive the wrong attempt and be gone after the right one.
TEST_F(AccountTest, EmailCodeSignInWithRateLimitAndWrongCode) {
  MakeOnline();
  const std::string email = NewAccount();
  // A baseline for the checks below: requests are compared with this number, so whatever was sent
  // while the account was set up does not count.
  const int before = double_->CountRequests("auth/email/code/request");
  // Both commands must fail without reaching the service. The address has no @, and the six digits
  // are refused although they look like a code, because no challenge has been requested yet.
  EXPECT_EQ(CodeOf("requestCode", R"({"email":"no-at-sign"})"), "invalid_email");
  EXPECT_EQ(CodeOf("verifyCode", R"({"code":"123456"})"), "invalid_code");
  EXPECT_EQ(double_->CountRequests("auth/email/code/request"), before);
  EXPECT_EQ(double_->CountRequests("auth/email/code/verify"), 0);

  // The blanks around the address have to be trimmed before it is sent; the answer is compared
  // with the bare address.
  auto asked = Call("requestCode", R"({"email":"  )" + email + R"(  "})");
  ASSERT_TRUE(asked) << userError(asked.error()).code;
  EXPECT_EQ((*asked)->Find("email")->AsString(), email);
  EXPECT_EQ((*asked)->Find("resendAfter")->AsInt64(), 30);
  // The double refuses another code within the resend delay.
  EXPECT_EQ(CodeOf("requestCode", R"({"email":")" + email + R"("})"), "too_many_attempts");

  // The double hands out the mail it would have sent, which is how the test learns the code.
  auto mail = double_->Control("GET", "mail?email=" + email);
  ASSERT_TRUE(mail);
  const std::string code = mail->Find("code")->AsString();
  // Picks a code that is sure to differ from the real one: normally 000000, and 111111 in the case
  // where the mailed code is itself 000000.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(CodeOf("verifyCode", R"({"code":")" + wrong + R"("})"), "invalid_code");
  EXPECT_FALSE(service_->View().Find("signedIn")->AsBool());

  // The challenge survived the wrong code; spaces and hyphens are dropped.
  const std::string typed = code.substr(0, 3) + " - " + code.substr(3);
  // For the code 123456 the text sent here is "123 - 456".
  ASSERT_TRUE(Call("verifyCode", R"({"code":")" + typed + R"("})"));
  // Signing in and loading the account are separate steps, so the View is read only after the load
  // has filled in the subscriptions and the location.
  ASSERT_TRUE(WaitView(Loaded));
  const json::Value v = service_->View();
  EXPECT_EQ(v.Find("email")->AsString(), email);
  EXPECT_EQ(v.Find("subscriptionId")->AsString(), v.Find("subscriptions")->AsArray()[0].Find("id")->AsString());
  EXPECT_EQ(v.Find("locationId")->AsString(), "auto");
  // The challenge is spent: a second verify sends nothing.
  EXPECT_EQ(CodeOf("verifyCode", R"({"code":")" + code + R"("})"), "invalid_code");

  // This installation registered itself as a device.
  json::Value devices;
  // Registration runs apart from the sign-in, so the list may still be empty at first. The loop
  // asks up to 100 times with 20 ms of real sleep between empty answers, about two seconds plus
  // the calls themselves; a failed call ends the test at once.
  for (int i = 0; i < 100 && devices.Size() == 0; ++i) {
    auto d = Call("devices");
    ASSERT_TRUE(d);
    // Call yields a result around an optional value: the first star takes the optional out of the
    // result, the second takes the JSON out of the optional.
    devices = **d;
    if (devices.Size() == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(devices.Size(), 1u);
  EXPECT_EQ(devices.AsArray()[0].Find("model")->AsString(), "Test PC");
  EXPECT_TRUE(devices.AsArray()[0].Find("current")->AsBool());

  // Neither the code nor the tokens show anywhere the user or a log can see.
  const std::string access = service_->Store().AccessToken();
  const std::string refresh = service_->Store().RefreshToken();
  // An empty string is found at position 0 of any text, so an empty token would make the searches
  // below fail for the wrong reason.
  ASSERT_FALSE(access.empty());
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"debug"})"));
  // The token is put into a message on purpose. What is tested is that the log masks it while
  // writing, not that callers keep it out of their messages.
  service_->Log().Write(tunnellog::Severity::kError, tunnellog::kSourceNetwork, "request failed with " + access);
  const std::string log = AppLog();
  ASSERT_NE(log.find("request failed with"), std::string::npos) << "the log wrote nothing to check";
  const std::string view = service_->View().Dump();
  for (const std::string& secret : {access, refresh, code, std::string("pw-Secret-1")}) {
    EXPECT_EQ(view.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

// Two installations sign in to one account that has room for a single device. The second gets a
// session but no device of its own, which is the state in which revokeAllDevices has to refuse.
TEST_F(AccountTest, PasswordSignInAndTheDeviceLimit) {
  json::Value extra = json::Value::MakeObject();
  // With a limit of 1 the first installation takes the only place, so the registration of the
  // second is bound to be refused.
  extra.Set("device_limit", 1);
  const std::string email = NewAccount("pw-Secret-1", extra);
  MakeOnline("first");
  EXPECT_EQ(CodeOf("passwordLogin", R"({"email":")" + email + R"(","password":"nope"})"), "invalid_credentials");
  EXPECT_FALSE(service_->View().Find("signedIn")->AsBool());
  SignInWithPassword(email);
  // The copy keeps the first Service alive after service_ lets go of it, so both installations
  // exist side by side when the second is made.
  auto first = service_;
  service_.reset();

  // A second installation over the limit: the service refuses the device,
  // the session stands, and this installation cannot sign out the others
  // wholesale since it is not among them.
  MakeOnline("second");
  SignInWithPassword(email);
  // The predicate ignores the View and uses WaitView as a plain wait. Two requests mean one from
  // each installation; more are accepted, as a refused registration may be tried again.
  ASSERT_TRUE(WaitView([&](const json::Value&) { return double_->CountRequests("devices/register") >= 2; }));
  auto listed = Call("devices");
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)->Size(), 1u);
  EXPECT_FALSE((*listed)->AsArray()[0].Find("current")->AsBool());
  // Counts revocations of the one listed device, the first installation's. The same count after
  // the failed command shows that the refusal came before any device was revoked, not halfway
  // through.
  const int revokes = double_->CountRequests("devices/" + (*listed)->AsArray()[0].Find("id")->AsString() + "/revoke");
  auto all = Call("revokeAllDevices");
  ASSERT_FALSE(all);
  EXPECT_EQ(userError(all.error()), (UserError{"unknown", "current_device_missing"}));
  EXPECT_EQ(double_->CountRequests("devices/" + (*listed)->AsArray()[0].Find("id")->AsString() + "/revoke"), revokes);
  EXPECT_TRUE(service_->View().Find("signedIn")->AsBool());
  // This Service is no longer held by service_, so the test shuts it down itself.
  first->Shutdown(1s);
}

// Revokes the other installation first and then everything. The first step must leave this session
// alone, the second must end it and wipe what was stored for the account.
TEST_F(AccountTest, RevokingDevices) {
  const std::string email = NewAccount();
  MakeOnline("other");
  SignInWithPassword(email);
  auto other = service_;
  service_.reset();
  MakeOnline();
  SignInWithPassword(email);
  // Both installations register in the background, so the test waits until the list holds two. A
  // failed call counts as "not yet" instead of ending the test.
  ASSERT_TRUE(WaitView([&](const json::Value&) {
    auto d = Call("devices");
    return d && (*d)->Size() == 2;
  }));
  auto listed = Call("devices");
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)->AsArray()[0].Find("current")->AsBool()) << "the current device comes first";
  // Index 1 is the other installation only because the current device is listed first; the check
  // above covers that order.
  const std::string otherId = (*listed)->AsArray()[1].Find("id")->AsString();

  EXPECT_EQ(CodeOf("revokeDevice", R"({"id":"dev-unknown"})"), "bad_request");
  auto r = Call("revokeDevice", R"({"id":")" + otherId + R"("})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Dump(), R"({"signedOut":false})");
  EXPECT_TRUE(service_->View().Find("signedIn")->AsBool());

  // The other installation's session ended with its device.
  EXPECT_EQ(other->Dispatch(Token(), "devices", "null").error().Code(), "session_expired");
  other->Shutdown(1s);

  // The cache has to be there beforehand, otherwise its absence at the end would prove nothing.
  ASSERT_TRUE(service_->Store().LoadSealed("account-cache"));
  ASSERT_TRUE(Call("revokeAllDevices"));
  const json::Value v = service_->View();
  EXPECT_FALSE(v.Find("signedIn")->AsBool());
  EXPECT_EQ(v.Find("subscriptions")->Size(), 0u);
  EXPECT_EQ(v.Find("locations")->Size(), 0u);
  EXPECT_FALSE(service_->Store().LoadSealed("account-cache"));
}

// Plays the user's part through the double: takes the transaction from the opened page's address,
// approves it, and lets the poller discover the approval on the test clock.
TEST_F(AccountTest, TelegramSignInByPolling) {
  MakeOnline();
  ASSERT_TRUE(Call("telegramStart"));
  json::Value v = service_->View();
  EXPECT_TRUE(v.Find("telegramPending")->AsBool());
  // True when the flow can finish by polling. The clipboard test below gets false here by leaving
  // the poll token out of the service's answer.
  EXPECT_TRUE(v.Find("telegramAuto")->AsBool());
  std::string url;
  {
    // opened_ holds the addresses handed to the browser and may be written from another thread, so
    // it is read under its mutex and copied out.
    std::lock_guard lock(openedMu_);
    ASSERT_EQ(opened_.size(), 1u);
    url = opened_[0];
  }
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  // Takes everything after "tx=", so "...?tx=abc" gives "abc". This relies on tx being the last
  // parameter of the address.
  const std::string tx = url.substr(url.find("tx=") + 3);
  // Stands for the user confirming the sign-in on the opened page. The address is random so that
  // the double creates a fresh account.
  json::Value approve = json::Value::MakeObject();
  approve.Set("transaction_id", tx);
  approve.Set("email", "tg" + NewUuidV4()->substr(0, 6) + "@example.com");
  ASSERT_TRUE(double_->Control("POST", "oidc/approve", approve));
  // The flow's end and its poller sleep; the poller asks every 2 s.
  const int polls = double_->CountRequests("auth/oidc/poll");
  // The clock may be moved only when both are asleep. A poller that went to sleep after the
  // advance would count its 2 s from the later time, and the checks to the millisecond would fail.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // 1999 ms is one short of the interval: nobody may wake and no poll may be sent. The single
  // millisecond added afterwards completes the 2 s.
  clock_.Advance(1999ms);
  EXPECT_EQ(clock_.Sleepers(), 2u);
  EXPECT_EQ(double_->CountRequests("auth/oidc/poll"), polls);
  clock_.Advance(1ms);
  // A new account without a subscription: signed in, loaded, nothing to list.
  ASSERT_TRUE(WaitView([](const json::Value& v) {
    return v.Find("signedIn")->AsBool() && !v.Find("loading")->AsBool() && !v.Find("telegramPending")->AsBool();
  }));
  v = service_->View();
  EXPECT_EQ(v.Find("email")->AsString(), approve.Find("email")->AsString());
  EXPECT_EQ(v.Find("subscriptionId")->AsString(), "");
  EXPECT_FALSE(v.Find("telegramPending")->AsBool());
  // A null pointer means that the key is absent from the View altogether, not that it is empty.
  EXPECT_EQ(v.Find("notice"), nullptr);
  // The verifier went to the service once, with the exchange.
  EXPECT_EQ(double_->CountRequests("auth/oidc/exchange"), 1);
}

TEST_F(AccountTest, TelegramPastedLinks) {
  // This test finishes by pasting only: its clock stands, so the pollers of
  // its flows never ask.
  MakeOnline();
  const std::string host = "127.0.0.1:" + std::to_string(double_->Port());
  const std::string good = "oc-ABCDEFGHIJKLMNOP";
  // Rejected whether or not a flow runs, and without asking the service.
  const std::string rejected[] = {
      "http://" + host + "/auth/callback?code=" + good,
      "https://127.0.0.2:" + std::to_string(double_->Port()) + "/auth/callback?code=" + good,
      "https://" + host + "/auth/other?code=" + good,
      "https://" + host + "/auth/callback?code=short",
      "https://" + host + "/auth/callback?code=" + good + "%3B",
      "https://evil@" + host + "/auth/callback?code=" + good,
      "tg://" + host + "/auth/callback?code=" + good,
      "not a link at all",
  };
  // Apart from the last text, each is the good link with something spoiled: the scheme, the host,
  // the path, the length of the code, an escaped character behind it, or a user name before the
  // host. No flow runs here, so getting telegram_link_invalid and not telegram_flow_missing shows
  // that the link is checked before the flow is looked up.
  for (const auto& text : rejected) {
    json::Value arg = json::Value::MakeObject();
    arg.Set("value", text);
    EXPECT_EQ(CodeOf("telegramFinish", arg.Dump()), "telegram_link_invalid") << text;
  }
  // A well-formed link (scheme left out) with no flow running.
  EXPECT_EQ(CodeOf("telegramFinish", R"({"value":")" + host + "/auth/callback?code=" + good + R"("})"),
            "telegram_flow_missing");
  EXPECT_EQ(CodeOf("telegramReopen"), "telegram_flow_missing");

  // Two flows: the second replaces the first, and reopening shows the
  // second's page.
  ASSERT_TRUE(Call("telegramStart"));
  ASSERT_TRUE(Call("telegramStart"));
  ASSERT_TRUE(Call("telegramReopen"));
  {
    std::lock_guard lock(openedMu_);
    // Two starts and one reopen make three opened pages.
    ASSERT_EQ(opened_.size(), 3u);
    EXPECT_NE(opened_[0], opened_[1]);
    EXPECT_EQ(opened_[2], opened_[1]);
  }
  // A well-formed link with a code the service does not know for this flow.
  const int exchanges = double_->CountRequests("auth/oidc/exchange");
  EXPECT_EQ(CodeOf("telegramFinish", R"({"value":"https://)" + host + "/auth/callback?code=" + good + R"("})"),
            "telegram_code_expired");
  EXPECT_EQ(double_->CountRequests("auth/oidc/exchange"), exchanges + 1);
  const json::Value v = service_->View();
  EXPECT_FALSE(v.Find("telegramPending")->AsBool()) << "a failed finish ends the flow";
  EXPECT_FALSE(v.Find("signedIn")->AsBool());
}

// Checks the ten minute limit from both sides: at 599 s the flow is pending, at 600 s it is gone,
// and with it the page that telegramReopen could show.
TEST_F(AccountTest, TelegramFlowEndsByItself) {
  MakeOnline();
  ASSERT_TRUE(Call("telegramStart"));
  EXPECT_TRUE(service_->View().Find("telegramPending")->AsBool());
  // Ten minutes less a second: the poller has asked and sleeps again, the
  // flow still runs.
  AdvanceWhenAsleep(2, 599s);
  // Waits until the poller has finished its request and sleeps again. Advancing earlier could move
  // the clock while the poller is still busy.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_TRUE(service_->View().Find("telegramPending")->AsBool());
  clock_.Advance(1s);
  EXPECT_TRUE(WaitView([](const json::Value& v) { return !v.Find("telegramPending")->AsBool(); }, 5s));
  EXPECT_EQ(CodeOf("telegramReopen"), "telegram_flow_missing");
}

TEST_F(AccountTest, ClipboardWatcherTakesOnlyNewCallbackLinks) {
  const std::string host = "127.0.0.1:" + std::to_string(double_->Port());
  const std::string link = "https://" + host + "/auth/callback?code=oc-ABCDEFGHIJKLMNOP";
  // Without a poll token the clipboard is watched.
  json::Value fault = json::Value::MakeObject();
  // The fault replaces the answer to the start of a flow with a successful one written here. It
  // has an address and a transaction but no poll token, which makes the Service fall back to the
  // clipboard. It has to be in place before telegramStart.
  fault.Set("path", "auth/oidc/start");
  json::Value answer = json::Value::MakeObject();
  answer.Set("authorization_url", "https://" + host + "/oidc/authorize?tx=none");
  answer.Set("transaction_id", "tx-none");
  fault.Set("status", 200);
  fault.Set("json", answer);
  ASSERT_TRUE(double_->AddFault(fault));

  std::mutex mu;
  std::vector<std::string> clipboard = {link, "oc-QRSTUVWXYZABCDEF", "some text", link};
  std::size_t reads = 0;
  Options o = Online();
  // Serves the entries in turn, one for each read, and counts the reads. The watcher may call it
  // from its own thread, so the list and the counter are shared under mu.
  o.ReadClipboard = [&] {
    std::lock_guard lock(mu);
    // Past the end the index stays on the last entry: reads 0 to 3 give entries 0 to 3, and a
    // fifth read would see entry 3 again.
    const std::string text = clipboard[std::min(reads, clipboard.size() - 1)];
    ++reads;
    return text;
  };
  Make(o);
  ASSERT_TRUE(Call("telegramStart"));
  EXPECT_FALSE(service_->View().Find("telegramAuto")->AsBool());
  // The link already on the clipboard and the bare code are passed over; the
  // link copied after them is taken, and the service's refusal becomes the
  // notice. The flow's end and the watcher sleep; the watcher reads the
  // clipboard every 700 ms.
  for (std::size_t read = 1; read < clipboard.size(); ++read) {
    // The first read belongs to the start of the flow, so reads is already 1 in the first pass.
    // Each pass checks that 699 ms cause no read, then adds the millisecond that completes 700.
    // Three passes bring the count from 1 to 4, the last being the copied link.
    AdvanceWhenAsleep(2, 699ms);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(reads, read) << "read before its time";
    }
    clock_.Advance(1ms);
  }
  ASSERT_TRUE(WaitView([](const json::Value& v) { return v.Find("notice") != nullptr; }));
  EXPECT_EQ(service_->View().Find("notice")->Dump(), R"({"error":"telegram_code_expired"})");
  {
    std::lock_guard lock(mu);
    // Still four: after taking the link the watcher has read nothing more.
    EXPECT_EQ(reads, 4u);
  }
  EXPECT_FALSE(service_->View().Find("telegramPending")->AsBool());
  // The clipboard callback refers to mu, clipboard and reads, which are locals of this test, while
  // service_ belongs to the fixture and outlives them. The shutdown therefore has to happen before
  // the function returns.
  service_->Shutdown(2s);
}

// Logs out while the answer with the subscriptions is still on its way. The late answer must not
// fill the View or the cache again.
TEST_F(AccountTest, LogoutDuringALoadDoesNotBringTheAccountBack) {
  const std::string email = NewAccount();
  MakeOnline();
  SignInWithPassword(email);
  ASSERT_TRUE(service_->Store().LoadSealed("account-cache"));
  json::Value slow = json::Value::MakeObject();
  slow.Set("path", "subscriptions");
  // The double holds the answer back for 800 ms of real time, which leaves room for the logout to
  // overtake it.
  slow.Set("delay_ms", 800);
  ASSERT_TRUE(double_->AddFault(slow));
  const int asked = double_->CountRequests("subscriptions");
  ASSERT_TRUE(Call("refresh"));
  // Once the double has counted the request, the load is certainly under way. A logout before that
  // point would not test the overlap.
  ASSERT_TRUE(WaitView([&](const json::Value&) { return double_->CountRequests("subscriptions") > asked; }));
  ASSERT_TRUE(Call("logout"));
  ASSERT_TRUE(WaitView([](const json::Value& v) { return !v.Find("loading")->AsBool(); }));
  // Leaves a late writer some real time to do its damage before the state is read.
  std::this_thread::sleep_for(100ms);
  const json::Value v = service_->View();
  EXPECT_FALSE(v.Find("signedIn")->AsBool());
  EXPECT_EQ(v.Find("subscriptions")->Size(), 0u);
  EXPECT_EQ(v.Find("locations")->Size(), 0u);
  const auto cache = service_->Store().LoadSealed("account-cache");
  // Either outcome is accepted: no cache at all, or one without subscriptions.
  EXPECT_TRUE(!cache || cache->Find("subscriptions")->Size() == 0);
}

// Masking has to follow the tokens as they change: first when a refresh replaces them in a running
// Service, then when a new Service picks them up from the store.
TEST_F(AccountTest, TokensRotatedByARefreshAreMaskedInTheLog) {
  const std::string email = NewAccount();
  MakeOnline();
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"debug"})"));
  SignInWithPassword(email);
  const std::string firstAccess = service_->Store().AccessToken();
  // The double stops accepting the present access token, so the next load has to obtain new tokens
  // first.
  ASSERT_TRUE(double_->Control("POST", "expire-access"));
  ASSERT_TRUE(Call("refresh"));
  ASSERT_TRUE(WaitView([&](const json::Value& v) {
    // Loaded alone could still be true from the load at sign-in, before the refresh has begun. The
    // changed access token shows that the rotation took place.
    return Loaded(v) && service_->Store().AccessToken() != firstAccess;
  }));
  const std::string access = service_->Store().AccessToken();
  const std::string refresh = service_->Store().RefreshToken();
  service_->Log().Write(tunnellog::Severity::kError, tunnellog::kSourceNetwork, "after refresh " + access + " " + refresh);
  // A later start knows the stored session's tokens before it writes anything.
  MakeOnline();
  service_->Log().Write(tunnellog::Severity::kError, tunnellog::kSourceNetwork, "after start " + access + " " + refresh);
  const std::string log = AppLog();
  // Both messages must be in the log, or the missing tokens would prove nothing.
  ASSERT_NE(log.find("after refresh"), std::string::npos) << log;
  ASSERT_NE(log.find("after start"), std::string::npos);
  EXPECT_EQ(log.find(access), std::string::npos);
  EXPECT_EQ(log.find(refresh), std::string::npos);
}

// With the access token expired and every renewal answered by 401, the Service has no way back
// into the session. It must then drop the account just as a logout does, stored configurations
// included.
TEST_F(AccountTest, SessionLostDuringARefreshResetsTheAccount) {
  const std::string email = NewAccount();
  MakeOnline();
  SignInWithPassword(email);
  ASSERT_TRUE(double_->Control("POST", "expire-access"));
  json::Value refused = json::Value::MakeObject();
  refused.Set("path", "auth/refresh");
  refused.Set("status", 401);
  // A negative count keeps the fault in force, however often the renewal is tried.
  refused.Set("times", -1);
  ASSERT_TRUE(double_->AddFault(refused));
  ASSERT_TRUE(Call("refresh"));
  ASSERT_TRUE(WaitView([](const json::Value& v) {
    return !v.Find("signedIn")->AsBool() && v.Find("subscriptions")->Size() == 0 && !v.Find("loading")->AsBool();
  }));
  EXPECT_FALSE(service_->Store().LoadSealed("account-cache"));
  EXPECT_FALSE(service_->Store().LoadSealed("configs"));
}

// Goes through three starts over the same stored data: online to fill the caches, offline within
// the validity of the configuration, and offline after it. The account and its lists stay
// available offline, while a configuration is usable only until it expires.
TEST_F(AccountTest, OfflineStartKeepsTheCachedAccount) {
  const std::string email = NewAccount();
  MakeOnline();
  SignInWithPassword(email);
  // A copy of the state while online; the offline View is compared with it as text.
  const json::Value online = service_->View();
  const std::string sub = online.Find("subscriptionId")->AsString();
  const std::string loc = online.Find("locations")->AsArray()[0].Find("id")->AsString();
  ASSERT_TRUE(Call("selectLocation", R"({"id":")" + loc + R"("})"));
  auto fetched = service_->fetchConfig(Token(), sub, loc);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  // Without an ETag the repeated request below could not be answered as unchanged.
  ASSERT_FALSE(fetched->etag.empty());
  // Unchanged on the service: answered from the cache through the ETag.
  auto again = service_->fetchConfig(Token(), sub, loc);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, fetched->revision);
  service_->Shutdown(2s);

  // The service is out of reach now: nothing listens on the port.
  Options o = Online();
  o.API.baseURL = "https://127.0.0.1:1/v1/mobile/";
  Make(o);
  // Read before Start, so what it shows can only come from the stored cache and not from a load.
  json::Value v = service_->View();
  EXPECT_TRUE(v.Find("signedIn")->AsBool());
  EXPECT_EQ(v.Find("subscriptions")->Dump(), online.Find("subscriptions")->Dump());
  EXPECT_EQ(v.Find("locations")->Dump(), online.Find("locations")->Dump());
  // Starts the load, which has to fail here. The failure may add loadError but must leave the
  // cached lists as they were.
  service_->Start();
  ASSERT_TRUE(WaitView([](const json::Value& v) { return v.Find("loadError") != nullptr && !v.Find("loading")->AsBool(); }));
  v = service_->View();
  const std::string err = v.Find("loadError")->AsString();
  // How a refused connection is classified may depend on the machine, so both network errors are
  // accepted.
  EXPECT_TRUE(err == "no_network" || err == "server_unreachable") << err;
  EXPECT_EQ(v.Find("subscriptions")->Dump(), online.Find("subscriptions")->Dump());
  EXPECT_EQ(v.Find("locations")->Dump(), online.Find("locations")->Dump());
  EXPECT_EQ(v.Find("locationId")->AsString(), loc);
  ASSERT_TRUE(Call("selectLocation", R"({"id":"auto"})"));
  ASSERT_TRUE(Call("selectLocation", R"({"id":")" + loc + R"("})"));
  auto offline = service_->fetchConfig(Token(), sub, loc);
  ASSERT_TRUE(offline) << offline.error().Text();
  EXPECT_EQ(offline->revision, fetched->revision);
  // Only a location fetched earlier has a configuration to fall back on.
  EXPECT_FALSE(service_->fetchConfig(Token(), sub, "never-fetched"));

  // Past its validity the cached configuration no longer stands in, and the
  // next start does not load it.
  clock_.Advance(std::chrono::hours(48));
  EXPECT_FALSE(service_->fetchConfig(Token(), sub, loc));
  service_->Shutdown(2s);
  Make(o);
  // The Service was made while the clock stood 48 hours ahead, when the entry had expired. Now the
  // clock goes back to a time when the entry would be valid again, so if it had been loaded at
  // start this fetch would succeed. Its failure shows that it was dropped while loading, not
  // merely refused on use.
  clock_.Advance(-std::chrono::hours(48));
  EXPECT_FALSE(service_->fetchConfig(Token(), sub, loc)) << "an expired cache entry was loaded at start";
}

// The advice follows the service's policy: a recommendation can be put off
// for a week (on the Service's clock), a required update is announced once
// per run, whatever the number of checks.
TEST_F(AccountTest, UpdateAdviceDeferralAndTheRequiredNotice) {
  // The version policy is given to the double when its process starts, so each policy needs a
  // process of its own instead of the fixture's double_.
  auto policy = DoubleProcess::Start({"--min-version", "1.0.0", "--recommended-version", "1.3.0"});
  ASSERT_TRUE(policy) << policy.error().Text();
  Options o = Online();
  // Lies between the minimum 1.0.0 and the recommended 1.3.0, which makes the update advisable but
  // not required. Against the second policy the same version falls below the minimum of 1.2.0.
  o.Version = "1.1.0";
  o.API.baseURL = (*policy)->BaseURL();
  o.API.caFile = (*policy)->CaFile();
  Make(o);
  service_->Start();
  // Gives an empty string when the View has no update entry, so "no advice" can be compared like
  // any other text.
  auto update = [](const json::Value& v) { return v.Find("update") ? v.Find("update")->Dump() : std::string(); };
  ASSERT_TRUE(WaitView([&](const json::Value& v) { return !update(v).empty(); }));
  EXPECT_EQ(update(service_->View()), R"({"kind":"recommended","version":"1.3.0"})");
  EXPECT_EQ(notified_, 0) << "a recommendation is no notification";

  ASSERT_TRUE(Call("dismissUpdate"));
  EXPECT_EQ(update(service_->View()), "");
  // One second short of seven days, 604799 s, the advice must still be hidden; the next second
  // brings it back.
  clock_.Advance(std::chrono::hours(24 * 7) - 1s);
  EXPECT_EQ(update(service_->View()), "");
  clock_.Advance(1s);
  EXPECT_EQ(update(service_->View()), R"({"kind":"recommended","version":"1.3.0"})");
  service_->Shutdown(2s);

  auto required = DoubleProcess::Start({"--min-version", "1.2.0", "--recommended-version", "1.3.0"});
  ASSERT_TRUE(required) << required.error().Text();
  o.API.baseURL = (*required)->BaseURL();
  o.API.caFile = (*required)->CaFile();
  // A directory of its own, so that the recommendation put off above is not carried over into this
  // run.
  o.DataDir = (root_ / "required").string();
  Make(o);
  service_->Start();
  ASSERT_TRUE(WaitView([&](const json::Value& v) { return !update(v).empty(); }));
  EXPECT_EQ(update(service_->View()), R"({"kind":"required","version":"1.3.0"})");
  ASSERT_TRUE(Call("dismissUpdate"));  // nothing to put off
  EXPECT_EQ(update(service_->View()), R"({"kind":"required","version":"1.3.0"})");
  // The notice follows the View's change on the checking thread.
  EXPECT_TRUE(WaitView([&](const json::Value&) { return notified_.load() == 1; })) << notified_.load();
  // The next day's check finds the same advice and stays quiet.
  const int checks = (*required)->CountRequests("app/version");
  clock_.Advance(std::chrono::hours(24));
  // Waits until the second check has reached the double; without that an unchanged notification
  // count would say nothing.
  ASSERT_TRUE(WaitView([&](const json::Value&) { return (*required)->CountRequests("app/version") > checks; }));
  EXPECT_EQ(notified_, 1);
}

// Selections made by command are checked against the account's lists. One that became stale in the
// store cannot be caught that way and has to be corrected by the next load.
TEST_F(AccountTest, SelectingSubscriptionsAndLocations) {
  const std::string email = NewAccount();
  MakeOnline();
  SignInWithPassword(email);
  const json::Value v = service_->View();
  const std::string loc = v.Find("locations")->AsArray()[0].Find("id")->AsString();
  EXPECT_EQ(CodeOf("selectSubscription", R"({"id":"sub-unknown"})"), "bad_request");
  EXPECT_EQ(CodeOf("selectLocation", R"({"id":"nowhere"})"), "no_location");
  ASSERT_TRUE(Call("selectLocation", R"({"id":")" + loc + R"("})"));
  EXPECT_EQ(service_->View().Find("locationId")->AsString(), loc);
  // An empty id is another way to ask for the automatic choice and is stored as "auto".
  ASSERT_TRUE(Call("selectLocation", R"({"id":""})"));
  EXPECT_EQ(service_->View().Find("locationId")->AsString(), "auto");

  // A stored selection that the service no longer lists goes back to the
  // first subscription and to automatic.
  ASSERT_TRUE(service_->Store().UpdateSettings([&](store::Settings& s) {
    s.subscriptionId = "sub-gone";
    s.locationId = loc;
  }));
  ASSERT_TRUE(Call("refresh"));
  ASSERT_TRUE(WaitView([&](const json::Value& now) {
    return now.Find("subscriptionId")->AsString() == v.Find("subscriptionId")->AsString() && Loaded(now);
  }));
  // loc itself came from the service's list. It is reset all the same, along with the subscription
  // it was chosen under.
  EXPECT_EQ(service_->View().Find("locationId")->AsString(), "auto");
}

TEST_F(AccountTest, LocationsFromTheConfigurationWhenTheServiceHasNoList) {
  const std::string email = NewAccount();
  json::Value none = json::Value::MakeObject();
  none.Set("path", "subscriptions/*");
  none.Set("method", "GET");
  none.Set("status", 404);
  // One refusal only. The configuration request that follows matches the same pattern and method,
  // and it has to succeed for the locations to be taken from it.
  none.Set("times", 1);
  MakeOnline();
  ASSERT_TRUE(double_->AddFault(none));
  SignInWithPassword(email);
  const json::Value v = service_->View();
  EXPECT_GE(v.Find("locations")->Size(), 1u);
  EXPECT_GE(double_->CountRequests("subscriptions/" + v.Find("subscriptionId")->AsString() + "/config"), 1);
}

// A TCP port on 127.0.0.1 whose connections the kernel completes (listening)
// or refuses (bound, never listening); closed with the object.
class LoopbackPort {
 public:
  // Owns the socket from here to the destructor. SOCK_CLOEXEC keeps it from leaking into a child
  // process that runs another program, which could otherwise hold the port open.
  explicit LoopbackPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one.
    // getsockname then writes the chosen port back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (listening && ::listen(fd_, 16) != 0)) {
      // A constructor cannot use the ASSERT macros, since they return from the function; the
      // failure is recorded and the test goes on.
      ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
    }
    // The kernel reports the port in network byte order, while the node descriptions need it as an
    // ordinary number.
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Gives the service three locations with known behaviour: one that accepts, one that refuses and
// one reached by name. Then it checks which number each of them ends up with.
TEST_F(AccountTest, LatencyOfEachLocationsFirstServer) {
  // The refusing port stays bound for the whole test, so no other program can start listening on
  // it in the meantime.
  LoopbackPort up(true), refused(false);
  json::Value nodes = json::Value::MakeObject();
  json::Value list = json::Value::MakeArray();
  list.Push("id=up,name=Up,code=NL,host=127.0.0.1,port=" + std::to_string(up.Port()));
  list.Push("id=refused,name=Refused,code=DE,host=127.0.0.1,port=" + std::to_string(refused.Port()));
  // A name: resolved first, then its addresses tried in order (localhost may
  // give ::1, where nothing listens, before 127.0.0.1).
  list.Push("id=named,name=Named,code=FI,host=localhost,port=" + std::to_string(up.Port()));
  nodes.Set("nodes", list);
  ASSERT_TRUE(double_->Control("POST", "nodes", nodes));
  // Removes the nodes however the test ends. A failed ASSERT returns from the test at once, and a
  // plain call at the bottom would then be skipped.
  struct Restore {
    ~Restore() { (void)double_->Control("DELETE", "nodes"); }
  } restore;

  const std::string email = NewAccount();
  MakeOnline();
  SignInWithPassword(email);
  // Tells a location that is not listed (nullopt) from one that is not measured yet (0). After a
  // measurement the value is -1 for an unreachable server and otherwise the time in milliseconds.
  auto latencyOf = [](const json::Value& v, const std::string& id) -> std::optional<std::int64_t> {
    for (const auto& l : v.Find("locations")->AsArray()) {
      if (l.Find("id")->AsString() == id) return l.Find("latencyMs")->AsInt64();
    }
    return std::nullopt;
  };
  EXPECT_EQ(latencyOf(service_->View(), "up"), 0) << "not measured yet";

  auto answered = Call("measureLatency");
  ASSERT_TRUE(answered) << userError(answered.error()).code;
  // Waits until measuring is over and every location has a value other than 0. The -1 of the
  // refusing server counts as measured, and a missing location counts as 0. The limit is longer
  // than usual since real connections and a name lookup are involved.
  ASSERT_TRUE(WaitView([&](const json::Value& v) {
    return !v.Find("measuringLatency")->AsBool() && latencyOf(v, "up").value_or(0) != 0 &&
           latencyOf(v, "refused").value_or(0) != 0 && latencyOf(v, "named").value_or(0) != 0;
  }, 15s)) << service_->View().Find("locations")->Dump();
  const json::Value v = service_->View();
  // A connection over loopback can take far less than a millisecond. It must still be reported as
  // at least 1, because 0 would read as "not measured yet".
  EXPECT_GE(latencyOf(v, "up").value_or(0), 1);
  EXPECT_EQ(latencyOf(v, "refused"), -1);
  EXPECT_GE(latencyOf(v, "named").value_or(0), 1);
  EXPECT_GE(double_->CountRequests("subscriptions/" + v.Find("subscriptionId")->AsString() + "/config"), 1);
}

// Runs three orders one after another, each with its own end: paid, failed and never decided. Only
// the first may raise a notification, so the count has to be 1 up to the end of the test.
TEST_F(AccountTest, OrdersTurnPaidFailOrRunOut) {
  const std::string email = NewAccount();
  MakeOnline();
  SignInWithPassword(email);
  EXPECT_EQ(CodeOf("checkout", R"({"planId":"","method":"card"})"), "bad_request");
  EXPECT_EQ(CodeOf("checkout", R"({"planId":"plan-month","method":"card","referral":"oil0-1234"})"),
            "invalid_referral_code");
  auto plans = Call("plans");
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)->Size(), 3u);
  auto methods = Call("paymentMethods", R"({"planId":"plan-year"})");
  ASSERT_TRUE(methods);
  EXPECT_EQ((*methods)->AsArray()[0].Find("code")->AsString(), "card");

  // Paid: the banner follows the order, the user is told and the account is
  // reloaded with the new subscription.
  const std::string subsBefore = service_->View().Find("subscriptions")->Dump();
  // A referral of nothing but blanks counts as none given, unlike the malformed one refused above.
  auto order = Call("checkout", R"({"planId":"plan-year","method":"card","referral":"  "})");
  ASSERT_TRUE(order) << userError(order.error()).code;
  EXPECT_FALSE((*order)->Find("guest"));
  EXPECT_TRUE((*order)->Find("paymentUrl")->AsString().starts_with("https://"));
  // The follower asks every 5 s.
  const std::string paidPath = "orders/" + (*order)->Find("id")->AsString();
  AdvanceWhenAsleep(1, 4999ms);
  EXPECT_EQ(clock_.Sleepers(), 1u);
  // The path contains the id of the order just placed, so the count starts at zero without a
  // baseline.
  EXPECT_EQ(double_->CountRequests(paidPath), 0);
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitView([](const json::Value& v) {
    // The pointer is checked first because the View has no order entry when there is nothing to
    // follow.
    const json::Value* o = v.Find("order");
    return o && o->Find("ready")->AsBool();
  }));
  EXPECT_EQ(service_->View().Find("order")->Find("status")->AsString(), "paid");
  EXPECT_TRUE(WaitView([&](const json::Value&) { return notified_.load() == 1; })) << notified_.load();
  ASSERT_TRUE(WaitView([&](const json::Value& v) { return v.Find("subscriptions")->Dump() != subsBefore; }));
  auto history = Call("orders");
  ASSERT_TRUE(history);
  ASSERT_EQ((*history)->Size(), 1u);
  EXPECT_EQ((*history)->AsArray()[0].Find("group")->AsString(), "paid");

  // Failed: following stops at the failure, nobody is told.
  json::Value failed = json::Value::MakeObject();
  failed.Set("path", "orders/*");
  failed.Set("status", 200);
  failed.Set("times", -1);
  json::Value body = json::Value::MakeObject();
  body.Set("order_id", "x");
  body.Set("status", "failed");
  body.Set("subscription_ready", false);
  failed.Set("json", body);
  ASSERT_TRUE(double_->AddFault(failed));
  ASSERT_TRUE(Call("checkout", R"({"planId":"plan-month","method":"sbp"})"));
  AdvanceWhenAsleep(1, 5s);
  ASSERT_TRUE(WaitView([](const json::Value& v) { return v.Find("order")->Find("status")->AsString() == "failed"; }));
  const std::string failedId = service_->View().Find("order")->Find("id")->AsString();
  // Lifts the answer "failed" for all orders; left in place, it could decide the next order too.
  ASSERT_TRUE(double_->Control("DELETE", "faults"));

  // Runs out: the service cannot be asked; following ends at the deadline
  // (half an hour), the banner stays with the last status until dismissed.
  json::Value down = json::Value::MakeObject();
  down.Set("path", "orders/*");
  down.Set("status", 503);
  down.Set("times", -1);
  ASSERT_TRUE(double_->AddFault(down));
  // Taken just before the order is placed. The test clock stands still during the call, so this is
  // also the time from which the half hour is counted.
  const SteadyTime ordered = clock_.Steady();
  auto last = Call("checkout", R"({"planId":"plan-month","method":"card"})");
  ASSERT_TRUE(last);
  const std::string lastId = (*last)->Find("id")->AsString();
  EXPECT_NE(lastId, failedId);
  AdvanceWhenAsleep(1, 5s);
  // The first question came at 5 s. This brings the clock to 1795 s, where the second is asked,
  // and the wait after it ends at 1800 s, exactly on the deadline.
  AdvanceWhenAsleep(1, 1790s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.NextWake(), ordered + 1800s) << "the last wait ends at the deadline";
  const int asked = double_->CountRequests("orders/" + lastId);
  EXPECT_EQ(asked, 2);
  // Reaches 1800 s, where the follower has to stop instead of asking a third time.
  clock_.Advance(5s);
  // Asking again would come with another sleep; a short real wait, since
  // only the absence of both can be seen.
  EXPECT_FALSE(clock_.WaitForSleepers(1, 300ms)) << "following went on past the deadline";
  EXPECT_EQ(double_->CountRequests("orders/" + lastId), asked) << "following went on past the deadline";
  EXPECT_EQ(service_->View().Find("order")->Find("id")->AsString(), lastId);
  EXPECT_EQ(service_->View().Find("order")->Find("status")->AsString(), "pending");
  EXPECT_EQ(notified_.load(), 1);
  ASSERT_TRUE(Call("dismissOrder"));
  EXPECT_EQ(service_->View().Find("order"), nullptr);

  // Abandoned pending orders older than an hour leave the history.
  ASSERT_TRUE(double_->Control("DELETE", "faults"));
  // The third order was left pending and is now more than an hour old, which makes it the one that
  // has to vanish from the history.
  clock_.Advance(std::chrono::hours(2));
  auto later = Call("orders");
  ASSERT_TRUE(later);
  for (const auto& r : (*later)->AsArray()) EXPECT_NE(r.Find("group")->AsString(), "pending") << r.Dump();
}

// An order placed without signing in carries an address of its own. It is followed and announced
// like an account's order, but there is no account to reload when it is paid.
TEST_F(AccountTest, GuestOrder) {
  MakeOnline();
  const int before = double_->CountRequests("orders");
  const int subsAsked = double_->CountRequests("subscriptions");
  EXPECT_EQ(CodeOf("checkout", R"({"planId":"plan-month","method":"card","email":"nobody"})"), "invalid_email");
  EXPECT_EQ(double_->CountRequests("orders"), before);
  const std::string email = "guest" + NewUuidV4()->substr(0, 6) + "@example.com";
  // The address is sent with a blank on either side and must come back trimmed.
  auto order = Call("checkout", R"({"planId":"plan-month","method":"card","email":" )" + email + R"( "})");
  ASSERT_TRUE(order) << userError(order.error()).code;
  EXPECT_TRUE((*order)->Find("guest")->AsBool());
  EXPECT_EQ((*order)->Find("email")->AsString(), email);
  AdvanceWhenAsleep(1, 5s);
  ASSERT_TRUE(WaitView([](const json::Value& v) { return v.Find("order")->Find("ready")->AsBool(); }));
  // Shut down on a clock that stands: returns once every task, the follower
  // among them, has ended.
  EXPECT_TRUE(service_->Shutdown());
  EXPECT_EQ(notified_.load(), 1);
  EXPECT_FALSE(service_->View().Find("signedIn")->AsBool());
  EXPECT_EQ(double_->CountRequests("subscriptions"), subsAsked) << "a guest order reloaded an account";
}

// The id becomes part of the request path, so it has to belong to the account's subscriptions
// before anything is sent.
TEST_F(AccountTest, AutoRenewal) {
  const std::string email = NewAccount();
  MakeOnline();
  SignInWithPassword(email);
  const std::string sub = service_->View().Find("subscriptionId")->AsString();
  const int before = double_->CountRequests("subscriptions/sub-other/auto-renew");
  EXPECT_EQ(CodeOf("setAutoRenew", R"({"id":"sub-other","enabled":true})"), "bad_request");
  // This id would lead to a different path if it were put into the address as it stands; it is
  // turned down like an unknown one.
  EXPECT_EQ(CodeOf("setAutoRenew", R"({"id":"../me","enabled":true})"), "bad_request");
  EXPECT_EQ(double_->CountRequests("subscriptions/sub-other/auto-renew"), before);

  ASSERT_TRUE(Call("setAutoRenew", R"({"id":")" + sub + R"(","enabled":true})"));
  // Index 0 is the subscription just changed, since a fresh sign-in selects the first one listed.
  EXPECT_TRUE(service_->View().Find("subscriptions")->AsArray()[0].Find("renewal")->Find("enabled")->AsBool());

  // A plan the service cannot renew.
  json::Value unavailable = json::Value::MakeObject();
  unavailable.Set("path", "subscriptions/*");
  // Limited to POST, so the fault leaves the requests that read subscriptions alone.
  unavailable.Set("method", "POST");
  unavailable.Set("status", 409);
  ASSERT_TRUE(double_->AddFault(unavailable));
  EXPECT_EQ(CodeOf("setAutoRenew", R"({"id":")" + sub + R"(","enabled":false})"), "renewal_unavailable");
}

// The TV's code passes through three forms here: as the double issues it, as people type it and as
// it goes into the request path. All have to come down to the same eight capital letters.
TEST_F(AccountTest, TvApproval) {
  const std::string email = NewAccount();
  MakeOnline();
  SignInWithPassword(email);
  const std::string sub = service_->View().Find("subscriptionId")->AsString();
  // In turn: a 1, a letter O, nine letters instead of eight, and nothing at all.
  for (const char* bad : {"ABCD-EFG1", "ABCD-EFGO", "ABCDEFGHJ", ""}) {
    EXPECT_EQ(CodeOf("tvInfo", std::string(R"({"code":")") + bad + R"("})"), "bad_request") << bad;
  }
  EXPECT_EQ(CodeOf("tvApprove", R"({"code":"ABCD-EFGH","subscriptionId":""})"), "bad_request");
  // The code in tvApprove was well formed, and only the empty subscription was wrong; even so,
  // nothing may have been sent for it.
  EXPECT_EQ(double_->CountRequests("auth/tv/ABCDEFGH"), 0);

  // Opens a pairing on the double as a TV would, which yields a code to type.
  json::Value model = json::Value::MakeObject();
  model.Set("device_model", "Living room TV");
  auto made = double_->Control("POST", "tv", model);
  ASSERT_TRUE(made);
  const std::string code = made->Find("user_code")->AsString();
  ASSERT_EQ(code.size(), 8u);
  // The TV shows the code in two halves; people type it in any case.
  std::string typed = code.substr(0, 4) + "-" + code.substr(4);
  // ABCDEFGH becomes "abcd-efgh". The lambda takes an unsigned char because std::tolower is
  // undefined for negative values other than EOF, which a plain char may hold.
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
  auto info = Call("tvInfo", R"({"code":")" + typed + R"("})");
  ASSERT_TRUE(info) << userError(info.error()).code;
  EXPECT_EQ((*info)->Find("device_model")->AsString(), "Living room TV");
  EXPECT_EQ((*info)->Find("user_code")->AsString(), code);
  EXPECT_EQ(double_->CountRequests("auth/tv/" + code), 1);

  EXPECT_FALSE(Call("tvApprove", R"({"code":")" + typed + R"(","subscriptionId":"not-mine"})"))
      << "another account's subscription";
  // The same code with a blank between its halves, where tvInfo above was given a hyphen.
  ASSERT_TRUE(Call("tvApprove", R"({"code":")" + code.substr(0, 4) + " " + code.substr(4) +
                                    R"(","subscriptionId":")" + sub + R"("})"));
  auto pairings = double_->Control("GET", "tv");
  ASSERT_TRUE(pairings);
  bool approved = false;
  for (const json::Value& p : pairings->Find("pairings")->AsArray()) {
    if (p.Find("user_code")->AsString() != code) continue;
    // The entry may be missing or may not be an object as long as nobody has approved, so its kind
    // is checked before the subscription is read from it.
    const json::Value* a = p.Find("approved");
    approved = a && a->IsObject() && a->Find("subscription_id")->AsString() == sub;
  }
  EXPECT_TRUE(approved) << pairings->Dump();
  // A well-formed code the service does not know reads as an expired one.
  const std::string unknown = code == "ABCDEFGH" ? "HGFEDCBA" : "ABCDEFGH";
  EXPECT_EQ(CodeOf("tvApprove", R"({"code":")" + unknown + R"(","subscriptionId":")" + sub + R"("})"),
            "tv_code_expired");
}

TEST_F(AccountTest, LinkAndDeleteAccount) {
  MakeOnline();
  // Nobody is signed in yet, and still the answer is about the address: its form is checked before
  // the session.
  EXPECT_EQ(CodeOf("linkEmail", R"({"email":"a b@example.com"})"), "invalid_email");
  const std::string email = NewAccount();
  SignInWithPassword(email);
  // The account was created with an address, so another one cannot be linked to it.
  EXPECT_EQ(CodeOf("linkEmail", R"({"email":"other@example.com"})"), "already_linked");
  ASSERT_TRUE(Call("deleteAccount"));
  EXPECT_FALSE(service_->View().Find("signedIn")->AsBool());
  EXPECT_EQ(service_->View().Find("subscriptions")->Size(), 0u);
}

TEST_F(AccountTest, WithoutAServiceAddressAccountCommandsSayNotConfigured) {
  Make();
  // The address is valid on purpose, so that the missing service is the only thing left to
  // complain about.
  EXPECT_EQ(CodeOf("requestCode", R"({"email":"a@example.com"})"), "not_configured");
  EXPECT_EQ(CodeOf("plans"), "not_configured");
  EXPECT_TRUE(Call("state"));
}

// The tunnel's commands on a signed-in account, with a scripted engine: what
// the page sees of connect, the speed test, a location change, pause and
// logout, and what the engine was asked to do.
TEST_F(AccountTest, TunnelCommandsOnTheAccount) {
  // Shared with the Service, so the test can read afterwards which starts and stops the engine was
  // asked for.
  auto engine = std::make_shared<tunnel::FakeEngine>();
  // Replaces the real measurement with fixed numbers: half of the bytes reported as progress, then
  // 5,000,000 bytes in one second and a ping of 23 ms.
  engine->SetSpeed([](const Token&, const std::function<void(std::int64_t)>& progress) -> Result<tunnel::SpeedResult> {
    progress(2'500'000);
    return tunnel::SpeedResult{.Bytes = 5'000'000, .Elapsed = 1s, .PingMs = 23};
  });
  Options o = Online();
  o.Engine = engine;
  Make(std::move(o));
  const auto status = [this] { return service_->View().Find("tunnel")->Find("status")->AsString(); };

  // Asked before signing in, so the answer shows that the disclosure is checked ahead of the
  // account.
  EXPECT_EQ(CodeOf("connect"), "disclosure_required");
  EXPECT_EQ(CodeOf("speedTest"), "not_connected");
  SignInWithPassword(NewAccount());
  ASSERT_TRUE(Call("acceptDisclosure"));
  // Kept in a variable because locations points into it. View() returns a value, and a pointer
  // into that temporary would dangle after the statement.
  const json::Value listed = service_->View();
  const json::Value* locations = listed.Find("locations");
  ASSERT_GE(locations->Size(), 1u);
  const std::string first = locations->AsArray()[0].Find("id")->AsString();
  ASSERT_TRUE(Call("selectLocation", R"({"id":")" + first + R"("})"));

  auto answer = Call("connect");
  ASSERT_TRUE(answer && answer->has_value());
  // The command answers while the tunnel is still being set up; the connection itself has to be
  // waited for.
  EXPECT_EQ((*answer)->Find("tunnel")->Find("status")->AsString(), "connecting");
  ASSERT_TRUE(WaitView([](const json::Value& v) { return v.Find("tunnel")->Find("status")->AsString() == "connected"; }));
  const json::Value view = service_->View();
  const json::Value* t = view.Find("tunnel");
  EXPECT_EQ(t->Find("locationName")->AsString(), locations->AsArray()[0].Find("name")->AsString());
  EXPECT_TRUE(t->Find("since") != nullptr);
  EXPECT_FALSE(view.Find("connection")->Find("pending")->AsBool()) << "a tunnel built from the settings in force";
  ASSERT_EQ(engine->Starts().size(), 1u);
  // The engine was handed a built config with the probe inbound, never the
  // service's text as it came.
  EXPECT_NE(engine->Starts()[0].find("qorvs-probe-in"), std::string::npos);

  // The speed test through the session's probe.
  ASSERT_TRUE(Call("speedTest"));
  ASSERT_TRUE(WaitView([](const json::Value& v) { return v.Find("speed")->Find("done") != nullptr; }));
  const json::Value afterTest = service_->View();
  const json::Value* speed = afterTest.Find("speed");
  // 5,000,000 bytes are 40,000,000 bits, and over one second that makes 40 Mbit/s.
  EXPECT_DOUBLE_EQ(*speed->Find("mbps")->AsDouble(), 40.0);
  EXPECT_EQ(*speed->Find("pingMs")->AsInt64(), 23);

  // Another location while connected restarts the tunnel there.
  if (locations->Size() > 1) {
    const std::string second = locations->AsArray()[1].Find("id")->AsString();
    ASSERT_TRUE(Call("selectLocation", R"({"id":")" + second + R"("})"));
    // The status alone could still be the "connected" of the first tunnel. The second start shows
    // that the restart has happened.
    ASSERT_TRUE(WaitView([&](const json::Value& v) {
      return v.Find("tunnel")->Find("status")->AsString() == "connected" && engine->Starts().size() == 2;
    }));
    EXPECT_EQ(engine->Stops().size(), 1u);
  }
  // The same location again, or Auto after Auto, restarts nothing.
  const std::size_t starts = engine->Starts().size();
  ASSERT_TRUE(Call("selectLocation", R"({"id":")" + service_->View().Find("locationId")->AsString() + R"("})"));
  EXPECT_EQ(engine->Starts().size(), starts);

  // Pause takes the tunnel down and shows its end; cancelling keeps it down.
  auto paused = Call("pause", R"({"minutes":5})");
  ASSERT_TRUE(paused && paused->has_value());
  EXPECT_EQ((*paused)->Find("tunnel")->Find("status")->AsString(), "disconnected");
  EXPECT_TRUE((*paused)->Find("tunnel")->Find("pausedUntil") != nullptr);
  // Zero means that the engine has no session running, which confirms the status from the engine's
  // side.
  EXPECT_EQ(engine->Current(), 0u);
  auto resumed = Call("cancelPause");
  ASSERT_TRUE(resumed && resumed->has_value());
  EXPECT_TRUE((*resumed)->Find("tunnel")->Find("pausedUntil") == nullptr);
  // Cancelling removes the time at which the pause would end but does not connect again; the next
  // connect has to be asked for.
  EXPECT_EQ(status(), "disconnected");

  // Logout takes the tunnel down with the account.
  ASSERT_TRUE(Call("connect"));
  ASSERT_TRUE(WaitView([](const json::Value& v) { return v.Find("tunnel")->Find("status")->AsString() == "connected"; }));
  auto out = Call("logout");
  ASSERT_TRUE(out && out->has_value()) << "logout answers the View";
  EXPECT_EQ((*out)->Find("tunnel")->Find("status")->AsString(), "disconnected");
  EXPECT_FALSE((*out)->Find("signedIn")->AsBool());
  EXPECT_EQ(engine->Current(), 0u);
}

}  // namespace
}  // namespace qorv::app
