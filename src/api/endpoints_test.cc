// The service's operations end to end against the service double.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/client.h"
#include "api/fake_token_store.h"
#include "api/testing/double_process.h"
#include "base/crypto.h"
#include "base/base64.h"

namespace qorv::api {
namespace {

using json::Value;
using testing::DoubleProcess;
using namespace std::chrono_literals;

// Builds a JSON object in one expression, and nests for objects within objects. The members are
// copied, because an initializer_list gives only const access to its elements.
Value Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Value o = Value::MakeObject();
  for (auto& [k, v] : members) o.Append(k, v);
  return o;
}

// Runs the real client against one service process shared by the whole suite, while each test gets
// a fresh store and client. Accounts, orders and devices made by one test therefore remain for the
// next; SetUp clears just the injected faults and the request log.
class EndpointsTest : public ::testing::Test {
 protected:
  // The options are matched to the tests: two nodes for the location checks, a short delay before
  // an order turns paid, and a resend time of 0 to provoke the client's fallback of 60.
  static void SetUpTestSuite() {
    auto d = DoubleProcess::Start({"--account", "ann@example.com:correct horse", "--order-pay-delay", "0.2",
                                   "--node", "id=nl-1,name=Amsterdam,code=NL,protocol=socks,host=127.0.0.1,port=1081",
                                   "--node", "id=de-1,name=Frankfurt,code=DE,protocol=shadowsocks,host=127.0.0.1,port=8388,password=pw",
                                   "--resend-after", "0"});
    // A failure here leaves double_ null, and the first check in SetUp then stops each test before
    // it can use the pointer.
    ASSERT_TRUE(d) << d.error().Text();
    // The suite owns the process through a raw pointer from here on, and TearDownTestSuite deletes
    // it.
    double_ = d->release();
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(double_, nullptr);
    // Faults left over from an earlier test would hit the wrong request, and old log entries would
    // upset the tests that count requests or look at the last one.
    ASSERT_TRUE(double_->Control("DELETE", "faults"));
    ASSERT_TRUE(double_->Control("DELETE", "requests"));
    Config c;
    c.baseURL = double_->BaseURL();
    c.platform = "windows";
    c.appVersion = "1.1.0";
    c.appBuild = 7;
    // The double serves https with a certificate of its own, so the client has to be told to trust
    // it.
    c.caFile = double_->CaFile();
    auto made = Client::New(store_, {}, c);
    ASSERT_TRUE(made) << made.error().Text();
    client_ = std::move(*made);
  }

  // The blanks around the address check that EmailLogin trims it. An ASSERT in a helper leaves
  // only the helper, so after a failed sign-in the test itself runs on.
  void SignIn() {
    auto s = client_->EmailLogin(Token(), "  ann@example.com ", "correct horse");
    ASSERT_TRUE(s) << s.error().Text();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // empty id makes the following call fail with invalid_argument, so nothing reads from an empty
  // list.
  std::string FirstSubscription() {
    auto subs = client_->Subscriptions(Token());
    EXPECT_TRUE(subs && !subs->empty());
    return subs && !subs->empty() ? subs->front().id : std::string();
  }

  static DoubleProcess* double_;
  // Declared before client_, so it is destroyed after it: the client works on this very store,
  // which is how the tests see what it saved.
  FakeTokenStore store_;
  std::unique_ptr<Client> client_;
};

DoubleProcess* EndpointsTest::double_ = nullptr;

// Walks through sign-in by mail: a bad address, a wrong code, then the right one. The order
// matters, as the wrong attempt must leave the challenge usable for the correct code.
TEST_F(EndpointsTest, EmailCodeSignIn) {
  auto bad = client_->RequestEmailCode(Token(), "not-an-address", "en");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), "invalid_email");
  EXPECT_EQ(bad.error().Status(), 400);
  EXPECT_EQ(bad.error().Reason(), "");  // endpoint codes carry no reason

  // Sent with a leading blank and a trailing newline. The mail is then looked up under the bare
  // address, so the lookup succeeds only if the client trimmed it.
  auto challenge = client_->RequestEmailCode(Token(), " bob@example.com\n", "ru");
  ASSERT_TRUE(challenge) << challenge.error().Text();
  EXPECT_FALSE(challenge->challengeId.empty());
  EXPECT_EQ(challenge->resendAfter, 60);  // the service said 0
  auto code = double_->MailCode("bob@example.com");
  ASSERT_TRUE(code);

  // Picks a code sure to differ from the real one: 111111 normally, 222222 in the rare case that
  // the real code is 111111.
  std::string wrong = *code == "111111" ? "222222" : "111111";
  auto refused = client_->VerifyEmailCode(Token(), challenge->challengeId, "bob@example.com", wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "invalid_code");
  // The refused code must not have touched the store; the checks after the accepted code show the
  // opposite case.
  EXPECT_EQ(store_.Saves(), 0);

  auto session = client_->VerifyEmailCode(Token(), challenge->challengeId, "bob@example.com", *code);
  ASSERT_TRUE(session) << session.error().Text();
  // The session is returned and stored by the same call, so both copies have to agree.
  EXPECT_EQ(store_.AccessToken(), session->accessToken);
  EXPECT_EQ(store_.RefreshToken(), session->refreshToken);
  EXPECT_EQ(store_.Current().user.email, "bob@example.com");
  auto me = client_->Me(Token());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->email, "bob@example.com");
}

// Table of forced answers, one per row, each with the code the client must report. The rows with
// status 200 matter most: they look like success, but lack a refresh token or name an address
// without https.
TEST_F(EndpointsTest, SignInStatusesAndIncompleteSessions) {
  struct Case {
    const char* name;
    const char* path;
    Value fault;
    const char* code;
  } cases[] = {
      {"login refused", "auth/email/login", Obj({{"status", 401}, {"json", Obj({{"code", "x"}})}}), "invalid_credentials"},
      {"login without refresh token", "auth/email/login",
       Obj({{"status", 200}, {"json", Obj({{"access_token", "at-1"}, {"expires_in", 60}})}}), "server_failure"},
      {"verify email taken", "auth/email/code/verify", Obj({{"status", 409}}), "email_taken"},
      {"verify not configured", "auth/email/code/verify", Obj({{"status", 501}}), "not_configured"},
      {"verify without refresh token", "auth/email/code/verify",
       Obj({{"status", 200}, {"json", Obj({{"access_token", "at-1"}})}}), "server_failure"},
      {"code request not configured", "auth/email/code/request", Obj({{"status", 404}}), "not_configured"},
      {"oidc start not configured", "auth/oidc/start", Obj({{"status", 501}}), "not_configured"},
      {"oidc start over http", "auth/oidc/start",
       Obj({{"status", 200}, {"json", Obj({{"authorization_url", "http://login.example/"}})}}), "server_failure"},
      {"oidc poll expired", "auth/oidc/poll", Obj({{"status", 410}}), "invalid_code"},
      {"oidc exchange refused", "auth/oidc/exchange", Obj({{"status", 401}}), "invalid_code"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is kept once in the row and copied into the fault, so the fault always hits the
    // operation called below.
    c.fault.Set("path", c.path);
    ASSERT_TRUE(double_->AddFault(c.fault));
    std::string p = c.path;
    Error err;
    bool failed = false;
    // The operations return different Result types, so a generic lambda reduces each to whether it
    // failed and with which error.
    auto keep = [&](auto r) {
      failed = !r;
      if (!r) err = r.error();
    };
    // The path chooses the single call to make. The arguments can be made up, because the fault
    // answers in place of the real handler.
    if (p == "auth/email/login") keep(client_->EmailLogin(Token(), "ann@example.com", "correct horse"));
    if (p == "auth/email/code/verify") keep(client_->VerifyEmailCode(Token(), "ch", "ann@example.com", "123456"));
    if (p == "auth/email/code/request") keep(client_->RequestEmailCode(Token(), "ann@example.com", ""));
    if (p == "auth/oidc/start") keep(client_->OIDCStart(Token(), "challenge"));
    if (p == "auth/oidc/poll") keep(client_->OIDCPoll(Token(), "poll"));
    if (p == "auth/oidc/exchange") keep(client_->OIDCExchange(Token(), "code", "verifier"));
    // Also catches a row whose path matches none of the calls above, since failed then keeps its
    // initial false.
    ASSERT_TRUE(failed);
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(store_.Saves(), 0);  // nothing half-signed-in is stored
  }
}

// Plays the browser flow twice: first with a wrong verifier, which must be refused, then with the
// right one. The double's control call stands in for the user approving in the browser.
TEST_F(EndpointsTest, BrowserSignInWithProofKey) {
  const std::string verifier = "a-verifier-of-forty-three-characters-long-xyz";
  // The challenge is the SHA-256 of the verifier. Its 32 bytes become 44 base64 characters, the
  // last being "=", so 43 remain once the padding is removed.
  std::string challenge = Base64Encode(std::string(reinterpret_cast<const char*>(Sha256(verifier).data()), 32));
  // base64url without padding, as the proof-key exchange wants it
  for (char& ch : challenge) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (!challenge.empty() && challenge.back() == '=') challenge.pop_back();

  auto start = client_->OIDCStart(Token(), challenge);
  ASSERT_TRUE(start) << start.error().Text();
  EXPECT_TRUE(start->authorizationUrl.starts_with("https://"));
  // Polling before the approval succeeds with an empty string; a sign-in still in progress is not
  // an error.
  auto pending = client_->OIDCPoll(Token(), start->pollToken);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, "");
  ASSERT_TRUE(double_->Control("POST", "oidc/approve",
                               Obj({{"transaction_id", start->transactionId}, {"email", "carol@example.com"}})));
  auto code = client_->OIDCPoll(Token(), start->pollToken);
  ASSERT_TRUE(code);
  ASSERT_FALSE(code->empty());
  // The verifier does not match the challenge given at the start, so the service answers 401 and
  // the client reports invalid_code.
  auto wrong = client_->OIDCExchange(Token(), *code, "some-other-verifier");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Code(), "invalid_code");

  // The code is spent by the failed exchange; run the flow once more.
  auto again = client_->OIDCStart(Token(), challenge);
  ASSERT_TRUE(again);
  ASSERT_TRUE(double_->Control("POST", "oidc/approve",
                               Obj({{"transaction_id", again->transactionId}, {"email", "carol@example.com"}})));
  auto code2 = client_->OIDCPoll(Token(), again->pollToken);
  ASSERT_TRUE(code2 && !code2->empty());
  auto session = client_->OIDCExchange(Token(), *code2, verifier);
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(store_.Current().user.email, "carol@example.com");
}

// Follows a configuration from the full answer through an unchanged one to a single location, and
// ends with a location that does not exist.
TEST_F(EndpointsTest, LocationsAndConfigurationWithETag) {
  SignIn();
  std::string sub = FirstSubscription();
  auto locations = client_->SubscriptionLocations(Token(), sub);
  ASSERT_TRUE(locations) << locations.error().Text();
  ASSERT_EQ(locations->size(), 2u);
  EXPECT_EQ((*locations)[0].code, "NL");

  // The service's 404 for an unknown subscription arrives as not_configured, the code
  // SubscriptionLocations gives to 404 and 501 alike.
  auto missing = client_->SubscriptionLocations(Token(), "sub-unknown");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), "not_configured");

  auto full = client_->TunnelConfig(Token(), sub, "", "");
  ASSERT_TRUE(full) << full.error().Text();
  ASSERT_TRUE(full->config);
  EXPECT_FALSE(full->notModified);
  EXPECT_FALSE(full->config->etag.empty());
  ASSERT_EQ(full->config->locations.size(), 2u);
  EXPECT_NE(full->config->locations[1].coreConfig.find("8388"), std::string::npos);
  // With an empty etag the header has to be missing altogether, not sent with an empty value. The
  // last entry in the log is the request just made.
  auto reqs = double_->Requests();
  EXPECT_EQ(reqs->back().Find("headers")->FindCaseless("If-None-Match"), nullptr);

  // The tag from the first answer comes back unchanged, so the service replies 304 and the result
  // holds no configuration.
  auto same = client_->TunnelConfig(Token(), sub, "", full->config->etag);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->notModified);
  EXPECT_FALSE(same->config);

  auto one = client_->TunnelConfig(Token(), sub, "de-1", "");
  ASSERT_TRUE(one && one->config);
  ASSERT_EQ(one->config->locations.size(), 1u);
  // With one location in the configuration "auto" can yield nothing else. The location that was
  // filtered out is not found, although the subscription has it.
  auto picked = PickLocation(&*one->config, "auto");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->id, "de-1");
  EXPECT_FALSE(PickLocation(&*one->config, "nl-1"));

  // TunnelConfig has no test of its own for this failure, so config_revoked comes from Decode.
  auto gone = client_->TunnelConfig(Token(), sub, "xx-9", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), "config_revoked");
}

// Covers the fresh plan, the unchanged plan, and the answers that mean the service has no such
// operation as opposed to those that are errors.
TEST_F(EndpointsTest, AutoCandidates) {
  SignIn();
  std::string sub = FirstSubscription();
  auto first = client_->AutoCandidates(Token(), sub, "");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->response);
  EXPECT_EQ(first->response->candidates.size(), 2u);
  EXPECT_TRUE(IsSupported(first->response->candidates[0]));  // sent as null
  EXPECT_FALSE(first->etag.empty());
  EXPECT_FALSE(first->validUntil.empty());
  EXPECT_EQ(double_->Requests()->back().Find("headers")->FindCaseless("X-Qorvs-Auto-Client")->AsString(), "2");

  auto cached = client_->AutoCandidates(Token(), sub, first->etag);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->notModified);
  // The tag in this result is the caller's own, copied by the client, while validUntil still comes
  // from the headers of the 304 answer.
  EXPECT_EQ(cached->etag, first->etag);
  EXPECT_FALSE(cached->validUntil.empty());
  EXPECT_FALSE(cached->response);

  // An empty code marks a row that must succeed, and only for those is unavailable compared. The
  // last two rows sit on either side of the limit: 20 * 1024 is 20480, which passes, while 20481
  // is refused.
  struct Case {
    const char* name;
    Value fault;
    bool unavailable;
    const char* code;
  } cases[] = {
      {"501", Obj({{"status", 501}}), true, ""},
      {"404 unknown endpoint", Obj({{"status", 404}, {"json", Obj({{"error", "unknown endpoint"}})}}), true, ""},
      {"404 other", Obj({{"status", 404}, {"json", Obj({{"error", "no such subscription"}})}}), false, "config_revoked"},
      {"over 20 KiB", Obj({{"status", 200}, {"body_size", 20481}, {"body_fill", " "}}), false, "incompatible_config"},
      {"exactly 20 KiB", Obj({{"status", 200}, {"body_size", 20480}, {"body_fill", " "}}), false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The subscription id is known only at run time, so the path is added here and not in the
    // table.
    c.fault.Set("path", "subscriptions/" + sub + "/auto-candidates");
    ASSERT_TRUE(double_->AddFault(c.fault));
    auto r = client_->AutoCandidates(Token(), sub, "");
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->unavailable, c.unavailable);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), c.code);
    }
  }
}

// Goes from the price list to a paid order. Plans and payment methods are read before signing in,
// which shows that these requests need no session.
TEST_F(EndpointsTest, PlansCheckoutAndOrderThatTurnsPaid) {
  auto plans = client_->Catalogue(Token());
  ASSERT_TRUE(plans) << plans.error().Text();
  // Two plans are required because the checkout below uses the second.
  ASSERT_GE(plans->size(), 2u);
  EXPECT_FALSE((*plans)[0].trafficLimitBytes);  // null stays absent
  auto methods = client_->PaymentMethods(Token(), (*plans)[0].id);
  ASSERT_TRUE(methods);
  ASSERT_FALSE(methods->empty());
  EXPECT_EQ((*methods)[0].amountMinor, (*plans)[0].priceMinor);

  // The text has no at sign, so the service answers 400. No session is needed for this call
  // either.
  auto guestBad = client_->GuestOrder(Token(), "nobody", (*plans)[0].id, "card", "");
  ASSERT_FALSE(guestBad);
  EXPECT_EQ(guestBad.error().Code(), "invalid_email");

  SignIn();
  auto badReferral = client_->Checkout(Token(), (*plans)[1].id, "card", "NOPE");
  ASSERT_FALSE(badReferral);
  EXPECT_EQ(badReferral.error().Code(), "invalid_referral_code");

  auto order = client_->Checkout(Token(), (*plans)[1].id, "card", "FRIEND");
  ASSERT_TRUE(order) << order.error().Text();
  EXPECT_TRUE(order->paymentUrl.starts_with("https://"));
  auto status = client_->OrderStatus(Token(), order->orderId, order->statusToken);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "pending");
  // Knowing the order's id is not enough; the token handed out with the order has to match.
  auto wrongToken = client_->OrderStatus(Token(), order->orderId, "guess");
  ASSERT_FALSE(wrongToken);

  // Paid after the double's delay; polled a bounded number of times.
  for (int i = 0; i < 50 && status && status->status != "paid"; ++i) {
    // At most 50 rounds of 50 ms, so 2.5 seconds of sleep against a payment delay of 0.2. The loop
    // ends early when paid, or when a request fails.
    std::this_thread::sleep_for(50ms);
    status = client_->OrderStatus(Token(), order->orderId, order->statusToken);
  }
  // The loop may have ended on a failed request, so the result is checked again before its value
  // is read.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "paid");
  EXPECT_TRUE(status->subscriptionReady);
  auto orders = client_->Orders(Token());
  ASSERT_TRUE(orders);
  ASSERT_FALSE(orders->empty());
  // The newest order is expected at the end of the list.
  EXPECT_EQ(orders->back().status, "paid");
  EXPECT_FALSE(orders->back().paidAt.empty());
}

// Switches renewal on, confirms it in the list of subscriptions as well as in the direct answer,
// then checks the two refusals.
TEST_F(EndpointsTest, AutoRenewal) {
  SignIn();
  std::string sub = FirstSubscription();
  auto on = client_->SetAutoRenew(Token(), sub, true);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(on->enabled);
  EXPECT_FALSE(on->nextChargeAt.empty());
  auto subs = client_->Subscriptions(Token());
  // The list has to succeed before front() is evaluated; the short-circuit keeps a failed result
  // from being read.
  ASSERT_TRUE(subs && subs->front().renewal);
  EXPECT_TRUE(subs->front().autoRenew);

  auto missing = client_->SetAutoRenew(Token(), "sub-unknown", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), "subscription_not_found");
  // Nothing in the ordinary flow produces a 409 here, so the answer is injected for this one path.
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "subscriptions/" + sub + "/auto-renew"}, {"status", 409}})));
  auto unavailable = client_->SetAutoRenew(Token(), sub, false);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Code(), "renewal_unavailable");
}

// An account with room for one device: the first installation takes the place, the second is
// refused, and gets in after the first is revoked.
TEST_F(EndpointsTest, DevicesWithALimit) {
  // The test makes its own account, so the limit does not affect the one the other tests sign in
  // with.
  ASSERT_TRUE(double_->Control("POST", "accounts",
                               Obj({{"email", "dan@example.com"}, {"password", "pw-dan"}, {"device_limit", 1}})));
  auto s = client_->EmailLogin(Token(), "dan@example.com", "pw-dan");
  ASSERT_TRUE(s);
  ASSERT_TRUE(client_->RegisterDevice(Token(), "ThinkPad", "10.0.19045"));
  auto devices = client_->Devices(Token());
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE((*devices)[0].isCurrent);
  EXPECT_EQ((*devices)[0].deviceModel, "ThinkPad");

  // A second installation over the limit.
  struct OtherStore : FakeTokenStore {
    // The service tells installations apart by this id. Without a different one, the second client
    // would count as the same device and never meet the limit.
    std::string InstallationID() const override { return "00000000-0000-4000-8000-000000000002"; }
  } other;
  Config c;
  c.baseURL = double_->BaseURL();
  c.platform = "windows";
  c.caFile = double_->CaFile();
  auto second = Client::New(other, {}, c);
  ASSERT_TRUE(second);
  // Signing in is allowed over the limit; the refusal comes only with RegisterDevice.
  ASSERT_TRUE((*second)->EmailLogin(Token(), "dan@example.com", "pw-dan"));
  auto over = (*second)->RegisterDevice(Token(), "Desktop", "11");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Code(), "device_limit_reached");

  // The first client revokes its own device, the only one on the account. That frees the place for
  // the second client on the next line.
  ASSERT_TRUE(client_->RevokeDevice(Token(), (*devices)[0].id));
  EXPECT_TRUE((*second)->RegisterDevice(Token(), "Desktop", "11"));
  // The revoked installation's session ended with it.
  auto gone = client_->Devices(Token());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), "session_expired");
}

// Checks both halves of Segment: names refused outright, and names made harmless by escaping.
TEST_F(EndpointsTest, IdentifiersAreOnePathSegment) {
  SignIn();
  for (const char* id : {"", ".", ".."}) {
    auto r = client_->RevokeDevice(Token(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Code(), "invalid_argument");
  }
  // SetUp emptied the log, so a count of 1 proves that the three refused ids never reached the
  // network.
  EXPECT_EQ(double_->Requests()->size(), 1u);  // only the sign-in
  // Unescaped, this id would climb out of the subscriptions path. Escaped, it is merely an unknown
  // subscription, hence the 404 reported as not_configured.
  auto r = client_->SubscriptionLocations(Token(), "../../me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "not_configured");
  EXPECT_EQ(double_->Requests()->back().Find("path")->AsString(), "subscriptions/..%2F..%2Fme/locations");
}

// The account signed in here already has an address, so linking another one is a conflict. Pairing
// is then followed from the television's code to the approval recorded by the service.
TEST_F(EndpointsTest, AccountRequestsAndTVPairing) {
  SignIn();
  auto linked = client_->RequestAccountLink(Token(), "ann2@example.com");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Code(), "already_linked");
  auto badEmail = client_->RequestAccountLink(Token(), "nope");
  ASSERT_FALSE(badEmail);
  EXPECT_EQ(badEmail.error().Code(), "invalid_email");
  EXPECT_TRUE(client_->RequestAccountDeletion(Token()));

  // The control call plays the television asking for a code, a step the client under test has no
  // method for.
  auto tv = double_->Control("POST", "tv", Obj({{"device_model", "Living room TV"}}));
  ASSERT_TRUE(tv);
  std::string code = tv->Find("user_code")->AsString();
  auto info = client_->TVPairingInfo(Token(), code);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->deviceModel, "Living room TV");
  EXPECT_GT(info->expiresIn, 0);
  ASSERT_TRUE(client_->TVPairingApprove(Token(), code, FirstSubscription()));
  auto pairings = double_->Control("GET", "tv");
  ASSERT_TRUE(pairings);
  bool approved = false;
  // Searches the whole list instead of expecting a single entry. A pairing counts as approved once
  // its "approved" member is an object.
  for (const auto& p : pairings->Find("pairings")->AsArray()) {
    approved = approved || (p.Find("user_code")->AsString() == code && p.Find("approved")->IsObject());
  }
  EXPECT_TRUE(approved);
}

// Reads back from the double what the client sent, since the calls themselves return little to
// check.
TEST_F(EndpointsTest, VersionPolicyAndDiagnostics) {
  auto policy = client_->AppVersionPolicy(Token(), "windows");
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->platform, "windows");
  EXPECT_EQ(policy->recommended, "1.1.0");

  SignIn();
  // The extra 250 ms must vanish: 1780000000 seconds is 2026-05-28T20:26:40Z, the text expected
  // below with no fraction.
  WallTime moment = WallTime(std::chrono::seconds(1'780'000'000) + std::chrono::milliseconds(250));
  ASSERT_TRUE(client_->SendDiagnostics(Token(), "core_start_failed", "1.1.0", "0.9", moment));

  AutoDiagnosticEvent e;
  e.eventId = "ev-1";
  e.outcome = "connected";
  // Only three members are set; the event's recovery and selected location stay unset, which the
  // checks on the stored event rely on.
  e.candidates.push_back({.locationId = "nl-1", .stage = "probe", .code = "ok"});
  auto accepted = client_->SendAutoDiagnostics(Token(), {e});
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_FALSE(accepted->rejected);
  EXPECT_EQ(accepted->acceptedEventIds, std::vector<std::string>{"ev-1"});

  auto stored = double_->Control("GET", "diagnostics");
  ASSERT_TRUE(stored);
  const Value& d = stored->Find("diagnostics")->AsArray().back();
  EXPECT_EQ(d.Find("occurred_at")->AsString(), "2026-05-28T20:26:40Z");
  const Value& ev = stored->Find("auto_events")->AsArray().back();
  EXPECT_EQ(ev.Find("recovery"), nullptr);  // optional members stay out when absent
  EXPECT_EQ(ev.Find("selected_location_id"), nullptr);

  // A 400 to this request is an answer about the events, so the call itself succeeds and reports
  // rejected.
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "diagnostics/auto"}, {"status", 400}})));
  auto rejected = client_->SendAutoDiagnostics(Token(), {e});
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(rejected->rejected);
  EXPECT_TRUE(rejected->acceptedEventIds.empty());
}

// Signs out once with the service answering and once with the connection dropped. Both must leave
// the store empty; only the second returns an error.
TEST_F(EndpointsTest, LogoutClearsTheSessionEvenWhenTheServiceIsUnreachable) {
  SignIn();
  // Kept aside now, because signing out empties the store.
  std::string refresh = store_.RefreshToken();
  ASSERT_TRUE(client_->Logout(Token()));
  EXPECT_TRUE(store_.RefreshToken().empty());
  auto reqs = double_->Requests();
  EXPECT_EQ(reqs->back().Find("path")->AsString(), "auth/logout");
  // The request carried the access token although the store was cleared before sending, so the
  // client must have copied it first.
  EXPECT_TRUE(reqs->back().Find("authorized")->AsBool());
  // The service dropped the refresh token.
  store_.Set("at-x", refresh);
  // The access token put back is invented, so only the old refresh token could rescue this call.
  // The failure shows that the service no longer accepts it.
  auto after = client_->Me(Token());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Code(), "session_expired");

  SignIn();
  // The connection is dropped without an answer, and times set to -1 keeps the fault in force, so
  // a repeated attempt would not get through either.
  ASSERT_TRUE(double_->AddFault(Obj({{"path", "auth/logout"}, {"drop", true}, {"times", -1}})));
  auto out = client_->Logout(Token());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Code(), "no_network");
  EXPECT_TRUE(store_.AccessToken().empty());
  EXPECT_TRUE(store_.RefreshToken().empty());
  // Signed out already: no request, no error.
  EXPECT_TRUE(client_->Logout(Token()));
}

}  // namespace
}  // namespace qorv::api
