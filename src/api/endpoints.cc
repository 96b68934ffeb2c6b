// The service's operations: each fills its request, tests the statuses that
// mean something particular to it, and leaves the rest to Decode.
#include <algorithm>

#include "api/client.h"
#include "base/json_record.h"
#include "base/time_text.h"

namespace qorv::api {
namespace {

using json::Value;

// Leaves reason and message empty, so an error made from a status carries just the domain, the
// code and the HTTP number. StatusFail passes it through WithText to give it a text.
Error StatusError(std::string_view code, int status) {
  return Error::Typed(ErrorDomain::kApi, code, {}, status, {});
}

// Builds a new error with the same code, reason and status. For code "invalid_email" and status
// 400 the message becomes "invalid_email (http 400)". A zero status means no HTTP answer is
// involved, and a message already present is kept, so both come back unchanged.
Error WithText(Error e) {
  // Keep the "code (http N)" text on errors made here too.
  if (e.Status() != 0 && e.Message().empty()) {
    return Error::Typed(ErrorDomain::kApi, e.Code(), e.Reason(), e.Status(),
                        e.Code() + " (http " + std::to_string(e.Status()) + ")");
  }
  return e;
}

// The return type converts to any Result<T>, which lets every operation return a status failure in
// one statement whatever it yields on success.
std::unexpected<Error> StatusFail(std::string_view code, int status) {
  return std::unexpected(WithText(StatusError(code, status)));
}

// Strips ASCII whitespace at both ends and leaves inner whitespace alone. Text that is blank
// throughout gives an empty string; without that early return, substr would be called with npos
// and throw.
std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Ids become one path segment; "", "." and ".." would change the path itself.
Result<std::string> Segment(std::string_view id) {
  // Refused before anything is sent, with status 0 because no HTTP exchange took place.
  if (id.empty() || id == "." || id == "..") {
    return Fail(Error::Typed(ErrorDomain::kApi, codes::kInvalidArgument, {}, 0, "invalid_argument: identifier"));
  }
  // Escaping keeps a slash inside the id from starting a new segment: "../../me" becomes
  // "..%2F..%2Fme". The exact names refused above contain nothing to escape, which is why they
  // need their own test.
  return EscapePathSegment(id);
}

// isPublic marks operations that work before anyone has signed in, such as the catalogue. It
// defaults to false, so a new operation needs a session unless it says otherwise.
Client::Request Get(std::string path, bool isPublic = false) {
  Client::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.isPublic = isPublic;
  return r;
}

// std::nullopt stands for a request with no body at all, as in RevokeDevice. That differs from an
// empty JSON object, which RequestAccountDeletion sends.
Client::Request Post(std::string path, std::optional<Value> body, bool isPublic = false) {
  Client::Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  r.isPublic = isPublic;
  return r;
}

Value Object1(std::string key, Value v) {
  Value o = Value::MakeObject();
  o.Append(std::move(key), std::move(v));
  return o;
}

// Decodes {"<key>": [ ... ]}.
template <class T, class F>
Result<std::vector<T>> DecodeList(const HttpResponse& resp, const char* key, F decode) {
  // Filled through Decode, so the HTTP status is judged before the list counts. The elements
  // gather in a local list first, and one bad element fails the whole answer instead of returning
  // a shortened list.
  std::vector<T> out;
  auto ok = Client::Decode(resp, &out, [&](const Value& v) -> Result<std::vector<T>> {
    json::Reader r(v);
    std::vector<T> list;
    // When Raw finds no such member the loop is skipped and the list stays empty; an absent list
    // is not an error at this point. A member of another type is one.
    if (const Value* m = r.Raw(key)) {
      if (!m->IsArray()) return Fail(codes::kBadJsonType, std::string("\"") + key + "\": expected a list");
      for (const Value& e : m->AsArray()) {
        auto item = decode(e);
        // Wraps the element's error with the list's key, so the text tells which member of the
        // answer was malformed.
        if (!item) return Fail(Error::Wrap(std::string("\"") + key + "\"", item.error()));
        list.push_back(std::move(*item));
      }
    }
    if (auto f = r.Finish(); !f) return Fail(f.error());
    return list;
  });
  if (!ok) return Fail(ok.error());
  return out;
}

// For operations where only success or failure matters. The callback ignores the body and there is
// nowhere to store a value, so what remains is Decode's judgement of the answer. The cast gives
// the null pointer a type to deduce from.
Result<void> NoContent(const HttpResponse& resp) {
  return Client::Decode(resp, static_cast<int*>(nullptr), [](const Value&) -> Result<int> { return 0; });
}

}  // namespace

// First step of sign-in by mail: the returned challengeId goes to VerifyEmailCode together with
// the code the user receives. The address is trimmed in both calls, so pasted blanks cannot make
// the two differ.
Result<EmailCodeChallenge> Client::RequestEmailCode(const Token& t, std::string_view email, std::string_view language) {
  json::Writer w;
  w.Put("email", Trim(email)).Put("installation_id", tokens_.InstallationID()).Put("platform", cfg_.platform);
  w.PutOmitEmpty("language", std::string(language));
  auto resp = Send(t, Post("auth/email/code/request", w.Take(), true));
  if (!resp) return Fail(resp.error());
  // These statuses have to be tested ahead of Decode, which knows nothing of this operation and
  // would give them its general meaning. Here 400 can be told to the user as a bad address.
  if (resp->status == 400) return StatusFail(codes::kInvalidEmail, 400);
  if (resp->status == 404 || resp->status == 501) return StatusFail(codes::kNotConfigured, resp->status);
  EmailCodeChallenge c;
  if (auto ok = Decode(*resp, &c, DecodeEmailCodeChallenge); !ok) return Fail(ok.error());
  // Callers can rely on a positive wait. An answer of 0, or a negative one, becomes 60, so a
  // countdown built on it does not let the user ask again at once.
  if (c.resendAfter <= 0) c.resendAfter = 60;
  return c;
}

// Second step of sign-in by mail. The statuses with a meaning of their own are turned into errors
// first; whatever is left goes to acceptSession, which checks the answer and stores the session.
// An answer without a refresh token fails there and stores nothing.
Result<Session> Client::VerifyEmailCode(const Token& t, std::string_view challengeId, std::string_view email,
                                        std::string_view code) {
  json::Writer w;
  w.Put("challenge_id", std::string(challengeId)).Put("email", Trim(email)).Put("code", std::string(code));
  w.Put("installation_id", tokens_.InstallationID()).Put("platform", cfg_.platform);
  w.PutOmitEmpty("app_version", cfg_.appVersion);
  auto resp = Send(t, Post("auth/email/code/verify", w.Take(), true));
  if (!resp) return Fail(resp.error());
  // On this public operation 401 speaks of the code the user typed, not of an expired session.
  if (resp->status == 401) return StatusFail(codes::kInvalidCode, 401);
  if (resp->status == 404 || resp->status == 501) return StatusFail(codes::kNotConfigured, resp->status);
  if (resp->status == 409) return StatusFail(codes::kEmailTaken, 409);
  return acceptSession(*resp);
}

// The address is trimmed but the password is sent exactly as given, since blanks can be part of
// it.
Result<Session> Client::EmailLogin(const Token& t, std::string_view email, std::string_view password) {
  json::Writer w;
  w.Put("email", Trim(email)).Put("password", std::string(password));
  w.Put("installation_id", tokens_.InstallationID()).Put("platform", cfg_.platform);
  w.PutOmitEmpty("app_version", cfg_.appVersion);
  auto resp = Send(t, Post("auth/email/login", w.Take(), true));
  if (!resp) return Fail(resp.error());
  if (resp->status == 401) return StatusFail(codes::kInvalidCredentials, 401);
  return acceptSession(*resp);
}

// First of three calls: OIDCStart, then OIDCPoll until it yields a code, then OIDCExchange. The
// caller keeps the verifier behind codeChallenge and hands it over only in the last call. The
// api:: prefix is needed because inside Client the plain name means this method, not the struct.
Result<api::OIDCStart> Client::OIDCStart(const Token& t, std::string_view codeChallenge) {
  json::Writer w;
  w.Put("installation_id", tokens_.InstallationID()).Put("code_challenge", std::string(codeChallenge));
  w.Put("platform", cfg_.platform);
  auto resp = Send(t, Post("auth/oidc/start", w.Take(), true));
  if (!resp) return Fail(resp.error());
  if (resp->status == 404 || resp->status == 501) return StatusFail(codes::kNotConfigured, resp->status);
  api::OIDCStart s;
  if (auto ok = Decode(*resp, &s, DecodeOIDCStart); !ok) return Fail(ok.error());
  // The browser opens this address; anything but https could be a downgrade.
  if (!s.authorizationUrl.starts_with("https://")) return StatusFail(codes::kServerFailure, resp->status);
  return s;
}

// Asks once and does not wait; repeating the call is up to the caller. An empty string in a
// successful result means "not yet", so it must not be passed on to OIDCExchange. Status 410 ends
// the attempt with an error.
Result<std::string> Client::OIDCPoll(const Token& t, std::string_view pollToken) {
  json::Writer w;
  w.Put("poll_token", std::string(pollToken)).Put("installation_id", tokens_.InstallationID());
  auto resp = Send(t, Post("auth/oidc/poll", w.Take(), true));
  if (!resp) return Fail(resp.error());
  if (resp->status == 410) return StatusFail(codes::kInvalidCode, 410);
  struct Poll {
    std::string status, code;
  } poll;
  auto ok = Decode(*resp, &poll, [](const Value& v) -> Result<Poll> {
    json::Reader r(v);
    Poll p;
    r.Field("status", p.status).Field("code", p.code);
    if (auto f = r.Finish(); !f) return Fail(f.error());
    return p;
  });
  if (!ok) return Fail(ok.error());
  // The code counts only together with the status "ready"; with any other status it is dropped,
  // even if the answer contained one.
  return poll.status == "ready" ? poll.code : std::string();
}

// Last step of browser sign-in. The service compares codeVerifier with the challenge given to
// OIDCStart and answers 401 if they do not belong together. Success stores the session through
// acceptSession, as the other sign-ins do.
Result<Session> Client::OIDCExchange(const Token& t, std::string_view code, std::string_view codeVerifier) {
  json::Writer w;
  w.Put("code", std::string(code)).Put("code_verifier", std::string(codeVerifier));
  w.Put("installation_id", tokens_.InstallationID());
  auto resp = Send(t, Post("auth/oidc/exchange", w.Take(), true));
  if (!resp) return Fail(resp.error());
  if (resp->status == 401) return StatusFail(codes::kInvalidCode, 401);
  return acceptSession(*resp);
}

// Signs out locally whatever the network does. An error returned from here means the service may
// not have heard of it; the stored session is gone all the same.
Result<void> Client::Logout(const Token& t) {
  // Both tokens are copied before the store is cleared, because the request below still needs
  // them.
  std::string access = tokens_.AccessToken();
  std::string refreshToken = tokens_.RefreshToken();
  {
    // Cleared before the request: a refresh finishing meanwhile must find the
    // session gone and drop its answer.
    std::lock_guard sessionLock(sessionMu_);
    (void)tokens_.ClearSession();
  }
  // Nobody was signed in, so there is nothing to tell the service and the call succeeds.
  if (access.empty()) return {};
  // Goes through exchange with the copied access token rather than through Send, as the store no
  // longer holds a session. Once an answer has arrived its status is not examined.
  auto resp = exchange(t, Post("auth/logout", Object1("refresh_token", refreshToken)), access);
  if (!resp) return Fail(resp.error());
  return {};
}

Result<User> Client::Me(const Token& t) {
  auto resp = Send(t, Get("me"));
  if (!resp) return Fail(resp.error());
  User u;
  if (auto ok = Decode(*resp, &u, DecodeUser); !ok) return Fail(ok.error());
  return u;
}

Result<std::vector<Subscription>> Client::Subscriptions(const Token& t) {
  auto resp = Send(t, Get("subscriptions"));
  if (!resp) return Fail(resp.error());
  return DecodeList<Subscription>(*resp, "subscriptions", DecodeSubscription);
}

// Lists the locations of one subscription. Both 404 and 501 are reported as not_configured, so an
// unknown subscription id gives that code too.
Result<std::vector<Location>> Client::SubscriptionLocations(const Token& t, std::string_view subscriptionId) {
  auto id = Segment(subscriptionId);
  if (!id) return Fail(id.error());
  auto resp = Send(t, Get("subscriptions/" + *id + "/locations"));
  if (!resp) return Fail(resp.error());
  if (resp->status == 404 || resp->status == 501) return StatusFail(codes::kNotConfigured, resp->status);
  return DecodeList<Location>(*resp, "locations", DecodeLocation);
}

// Success takes one of two forms: notModified is set and config is empty, or config is filled. An
// empty locationId or etag leaves out the query parameter or header, which asks for the full
// configuration unconditionally.
Result<Client::TunnelConfigResult> Client::TunnelConfig(const Token& t, std::string_view subscriptionId,
                                                        std::string_view locationId, std::string_view etag) {
  auto id = Segment(subscriptionId);
  if (!id) return Fail(id.error());
  Request r = Get("subscriptions/" + *id + "/config");
  if (!locationId.empty()) r.query.emplace_back("location", std::string(locationId));
  if (!etag.empty()) r.headers.emplace_back("If-None-Match", std::string(etag));
  auto resp = Send(t, r);
  if (!resp) return Fail(resp.error());
  TunnelConfigResult out;
  // Has to come before Decode: a 304 answer carries no body to decode. The caller goes on using
  // the configuration it got the etag with.
  if (resp->status == 304) {
    out.notModified = true;
    return out;
  }
  api::TunnelConfig config;
  if (auto ok = Decode(*resp, &config, DecodeTunnelConfig); !ok) return Fail(ok.error());
  // The tag travels in a header, not in the JSON, so it is added after decoding. The caller passes
  // it back as etag on its next call.
  if (const std::string* tag = FindHeader(resp->headers, "ETag")) config.etag = *tag;
  out.config = std::move(config);
  return out;
}

// Success has three forms: notModified, unavailable, or a decoded response. Unavailable means the
// service does not offer this operation, which callers can treat as a normal state instead of an
// error.
Result<AutoCandidatesResult> Client::AutoCandidates(const Token& t, std::string_view subscriptionId,
                                                    std::string_view etag) {
  auto id = Segment(subscriptionId);
  if (!id) return Fail(id.error());
  Request r = Get("subscriptions/" + *id + "/auto-candidates");
  r.headers.emplace_back("X-Qorvs-Auto-Client", "2");
  if (!etag.empty()) r.headers.emplace_back("If-None-Match", std::string(etag));
  auto resp = Send(t, r);
  if (!resp) return Fail(resp.error());
  AutoCandidatesResult out;
  // A header that is absent reads as an empty string. The lambda refers to resp, so it is usable
  // only while that answer lives.
  auto header = [&](const char* name) {
    const std::string* v = FindHeader(resp->headers, name);
    return v ? *v : std::string();
  };
  if (resp->status == 304) {
    out.notModified = true;
    // The caller's own tag is handed back, so the result can be stored the same way as a fresh
    // one. The validity time is read from this answer, since it may have moved on while the plan
    // stayed the same.
    out.etag = std::string(etag);
    out.validUntil = header("X-Qorvs-Valid-Until");
    return out;
  }
  if (resp->status == 501) {
    out.unavailable = true;
    return out;
  }
  // 404 has two meanings here. Only the exact error text "unknown endpoint" says the service lacks
  // the operation. Any other 404, or a body that does not parse, falls through to Decode and
  // becomes an error such as config_revoked.
  if (resp->status == 404) {
    auto body = json::Parse(resp->body, {.maxDepth = 32});
    if (body && body->IsObject()) {
      const Value* e = body->Find("error");
      if (e && e->IsString() && e->AsString() == "unknown endpoint") {
        out.unavailable = true;
        return out;
      }
    }
  }
  // The plan is small by design; anything larger is not a plan this version can use.
  if (resp->body.size() > 20 * 1024) return StatusFail(codes::kIncompatibleConfig, resp->status);
  // Reached with at most 20480 bytes of body. The size test above looks at every status not
  // handled earlier, so an oversized error answer is reported as incompatible_config too.
  AutoCandidatesResponse response;
  if (auto ok = Decode(*resp, &response, DecodeAutoCandidatesResponse); !ok) return Fail(ok.error());
  out.response = std::move(response);
  out.etag = header("ETag");
  out.validUntil = header("X-Qorvs-Valid-Until");
  return out;
}

Result<std::vector<Plan>> Client::Catalogue(const Token& t) {
  auto resp = Send(t, Get("catalogue", true));
  if (!resp) return Fail(resp.error());
  return DecodeList<Plan>(*resp, "plans", DecodePlan);
}

// The plan id travels as a query parameter, not as part of the path, so it does not go through
// Segment.
Result<std::vector<PaymentMethod>> Client::PaymentMethods(const Token& t, std::string_view planId) {
  Request r = Get("payment-methods", true);
  r.query.emplace_back("plan_id", std::string(planId));
  auto resp = Send(t, r);
  if (!resp) return Fail(resp.error());
  return DecodeList<PaymentMethod>(*resp, "methods", DecodePaymentMethod);
}

// Places an order for the signed-in account, which is why no address is sent. The returned orderId
// and statusToken are both needed to follow the payment through OrderStatus.
Result<Order> Client::Checkout(const Token& t, std::string_view planId, std::string_view paymentMethod,
                               std::string_view referralCode) {
  json::Writer w;
  w.Put("plan_id", std::string(planId)).Put("payment_method", std::string(paymentMethod));
  w.PutOmitEmpty("referral_code", std::string(referralCode));
  auto resp = Send(t, Post("checkout", w.Take()));
  if (!resp) return Fail(resp.error());
  if (resp->status == 422) return StatusFail(codes::kInvalidReferralCode, 422);
  Order o;
  if (auto ok = Decode(*resp, &o, DecodeOrder); !ok) return Fail(ok.error());
  return o;
}

// The same order without an account: the request is public and the address takes the place of the
// session. Here 400 is reported as a bad address and 422 as a bad referral code.
Result<Order> Client::GuestOrder(const Token& t, std::string_view email, std::string_view planId,
                                 std::string_view paymentMethod, std::string_view referralCode) {
  json::Writer w;
  w.Put("email", Trim(email)).Put("plan_id", std::string(planId)).Put("payment_method", std::string(paymentMethod));
  w.PutOmitEmpty("referral_code", std::string(referralCode));
  w.PutOmitEmpty("installation_id", tokens_.InstallationID());
  auto resp = Send(t, Post("orders", w.Take(), true));
  if (!resp) return Fail(resp.error());
  if (resp->status == 400) return StatusFail(codes::kInvalidEmail, 400);
  if (resp->status == 422) return StatusFail(codes::kInvalidReferralCode, 422);
  Order o;
  if (auto ok = Decode(*resp, &o, DecodeOrder); !ok) return Fail(ok.error());
  return o;
}

// Public, so a guest can follow an order too; the statusToken received with the order is what
// grants access. The method asks once, and callers repeat it until the status changes.
Result<api::OrderStatus> Client::OrderStatus(const Token& t, std::string_view orderId, std::string_view statusToken) {
  auto id = Segment(orderId);
  if (!id) return Fail(id.error());
  Request r = Get("orders/" + *id, true);
  r.headers.emplace_back("X-Mobile-Order-Token", std::string(statusToken));
  auto resp = Send(t, r);
  if (!resp) return Fail(resp.error());
  api::OrderStatus s;
  if (auto ok = Decode(*resp, &s, DecodeOrderStatus); !ok) return Fail(ok.error());
  return s;
}

Result<std::vector<OrderRecord>> Client::Orders(const Token& t) {
  auto resp = Send(t, Get("orders"));
  if (!resp) return Fail(resp.error());
  if (resp->status == 404 || resp->status == 501) return StatusFail(codes::kNotConfigured, resp->status);
  return DecodeList<OrderRecord>(*resp, "orders", DecodeOrderRecord);
}

// Returns the renewal state as the service reports it afterwards, not the value that was asked
// for. 404 and 409 get codes of their own, so the caller can tell an unknown subscription from one
// that cannot be changed.
Result<Renewal> Client::SetAutoRenew(const Token& t, std::string_view subscriptionId, bool enabled) {
  auto id = Segment(subscriptionId);
  if (!id) return Fail(id.error());
  auto resp = Send(t, Post("subscriptions/" + *id + "/auto-renew", Object1("enabled", enabled)));
  if (!resp) return Fail(resp.error());
  if (resp->status == 404) return StatusFail(codes::kSubscriptionNotFound, 404);
  if (resp->status == 409) return StatusFail(codes::kRenewalUnavailable, 409);
  Renewal renewal;
  auto ok = Decode(*resp, &renewal, [](const Value& v) -> Result<Renewal> {
    json::Reader r(v);
    // A local of the lambda that hides the parameter of the same name. It takes the member's
    // value, which is not passed on.
    std::string subscriptionId;
    r.Field("subscription_id", subscriptionId);
    Renewal out;
    // The state sits one level down, under "auto_renew". If Raw does not find it, a default
    // Renewal is returned.
    if (const Value* n = r.Raw("auto_renew")) {
      auto decoded = DecodeRenewal(*n);
      if (!decoded) return Fail(Error::Wrap("\"auto_renew\"", decoded.error()));
      out = std::move(*decoded);
    }
    if (auto f = r.Finish(); !f) return Fail(f.error());
    return out;
  });
  if (!ok) return Fail(ok.error());
  return renewal;
}

// Has no status of its own to test. Refusals such as device_limit_reached come out of Decode by
// way of NoContent.
Result<void> Client::RegisterDevice(const Token& t, std::string_view deviceModel, std::string_view osVersion) {
  json::Writer w;
  w.Put("installation_id", tokens_.InstallationID()).Put("device_model", std::string(deviceModel));
  w.Put("os_version", std::string(osVersion)).Put("platform", cfg_.platform);
  auto resp = Send(t, Post("devices/register", w.Take()));
  if (!resp) return Fail(resp.error());
  return NoContent(*resp);
}

Result<std::vector<Device>> Client::Devices(const Token& t) {
  auto resp = Send(t, Get("devices"));
  if (!resp) return Fail(resp.error());
  return DecodeList<Device>(*resp, "devices", DecodeDevice);
}

// The id is one from Devices, not an installation id. Revoking a device also ends the session of
// the installation behind it, which may be this one.
Result<void> Client::RevokeDevice(const Token& t, std::string_view deviceId) {
  auto id = Segment(deviceId);
  if (!id) return Fail(id.error());
  auto resp = Send(t, Post("devices/" + *id + "/revoke", std::nullopt));
  if (!resp) return Fail(resp.error());
  return NoContent(*resp);
}

Result<void> Client::RequestAccountLink(const Token& t, std::string_view email) {
  auto resp = Send(t, Post("account/link-request", Object1("email", Trim(email))));
  if (!resp) return Fail(resp.error());
  if (resp->status == 400) return StatusFail(codes::kInvalidEmail, 400);
  if (resp->status == 404 || resp->status == 501) return StatusFail(codes::kNotConfigured, resp->status);
  if (resp->status == 409) return StatusFail(codes::kAlreadyLinked, 409);
  return NoContent(*resp);
}

Result<void> Client::RequestAccountDeletion(const Token& t) {
  auto resp = Send(t, Post("account/delete-request", Value::MakeObject()));
  if (!resp) return Fail(resp.error());
  return NoContent(*resp);
}

// The code shown on the television becomes a path segment, so it passes through Segment like any
// other id. TVPairingApprove takes the same code together with the subscription to share.
Result<TVPairing> Client::TVPairingInfo(const Token& t, std::string_view tvCode) {
  auto id = Segment(tvCode);
  if (!id) return Fail(id.error());
  auto resp = Send(t, Get("auth/tv/" + *id));
  if (!resp) return Fail(resp.error());
  TVPairing p;
  if (auto ok = Decode(*resp, &p, DecodeTVPairing); !ok) return Fail(ok.error());
  return p;
}

Result<void> Client::TVPairingApprove(const Token& t, std::string_view tvCode, std::string_view subscriptionId) {
  auto id = Segment(tvCode);
  if (!id) return Fail(id.error());
  auto resp = Send(t, Post("auth/tv/" + *id + "/approve", Object1("subscription_id", std::string(subscriptionId))));
  if (!resp) return Fail(resp.error());
  return NoContent(*resp);
}

Result<VersionPolicy> Client::AppVersionPolicy(const Token& t, std::string_view platform) {
  Request r = Get("app/version", true);
  r.query.emplace_back("platform", std::string(platform));
  auto resp = Send(t, r);
  if (!resp) return Fail(resp.error());
  VersionPolicy p;
  if (auto ok = Decode(*resp, &p, DecodeVersionPolicy); !ok) return Fail(ok.error());
  return p;
}

// The moment is sent in UTC with whole seconds; a fraction of 250 ms is dropped by the formatting.
Result<void> Client::SendDiagnostics(const Token& t, std::string_view errorCode, std::string_view appVersion,
                                     std::string_view coreVersion, WallTime moment) {
  json::Writer w;
  w.Put("error_code", std::string(errorCode)).Put("app_version", std::string(appVersion));
  w.Put("core_version", std::string(coreVersion));
  w.Put("occurred_at", FormatUtc(moment));
  auto resp = Send(t, Post("diagnostics", w.Take()));
  if (!resp) return Fail(resp.error());
  return NoContent(*resp);
}

// Consent is written as true in every request, so the user's agreement has to be obtained before
// calling this. An empty list of events is still sent.
Result<AutoDiagnosticsResult> Client::SendAutoDiagnostics(const Token& t, const std::vector<AutoDiagnosticEvent>& events) {
  json::Array list;
  for (const auto& e : events) list.push_back(ToJson(e));
  json::Writer w;
  w.Put("schema_version", 1).Put("consent", true).Put("events", Value(std::move(list)));
  auto resp = Send(t, Post("diagnostics/auto", w.Take()));
  if (!resp) return Fail(resp.error());
  AutoDiagnosticsResult out;
  // A refused batch is a result, not an error: rejected is set and no ids are returned. A caller
  // can thus tell events the service will not take from a failure worth another attempt.
  if (resp->status == 400) {
    out.rejected = true;
    return out;
  }
  auto ok = Decode(*resp, &out.acceptedEventIds, [](const Value& v) -> Result<std::vector<std::string>> {
    json::Reader r(v);
    std::vector<std::string> ids;
    r.Field("accepted_event_ids", ids);
    if (auto f = r.Finish(); !f) return Fail(f.error());
    return ids;
  });
  if (!ok) return Fail(ok.error());
  return out;
}

}  // namespace qorv::api
