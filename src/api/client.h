// The client of the account service.
//
// Every request goes through one exchange: the direct base address first
// (unless it failed within the last 10 minutes), the primary one after it.
// Authenticated requests that get 401 refresh the session once (one refresh
// at a time for the whole client) and are retried once. Every failure is an
// Error of the domain kApi whose Code() is one of the short codes the user
// interface translates, with Status() the HTTP status (0 without an answer)
// and Reason() the service's machine reason. Error texts never carry a
// token, password or code.
//
// Thread-safe: one Client serves every thread of the program.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/config.h"
#include "api/records.h"
#include "api/transport.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/token.h"
#include "store/token_store.h"

namespace qorv::api {

// The api error's text: "code (http N)" with a status, "code" alone without
// status and cause, else "code: cause".
std::string ErrorText(const Error& e);
// The code of a status of the service's answer.
std::string_view CodeForStatus(int status);

struct Options {
  std::shared_ptr<HttpTransport> transport;  // null: the platform's
  const Clock* clock = nullptr;              // null: the system clock
};

// A base address as given: scheme, authority (host and port) and path.
struct BaseURL {
  std::string scheme;
  std::string host;
  std::string authority;
  std::string path;
};
// Accepts https, and http only towards a loopback host (tests and local
// doubles); the path must end in "/".
Result<BaseURL> ParseBase(std::string_view text);

// Escaping for identifiers in paths and values in queries.
std::string EscapePathSegment(std::string_view s);
std::string EscapeQueryValue(std::string_view s);

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(store::TokenStore& tokens, Options options, Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs on the thread that found the loss, while the refresh lock is held:
  // it must return quickly and must not wait for a request of this client.
  void SetOnSessionLost(std::function<void()> fn);

  // Sign-in (public: never refreshed).
  Result<EmailCodeChallenge> RequestEmailCode(const Token& t, std::string_view email, std::string_view language);
  Result<Session> VerifyEmailCode(const Token& t, std::string_view challengeId, std::string_view email,
                                  std::string_view code);
  Result<Session> EmailLogin(const Token& t, std::string_view email, std::string_view password);
  Result<api::OIDCStart> OIDCStart(const Token& t, std::string_view codeChallenge);
  // The code once the sign-in is "ready"; empty while it is pending.
  Result<std::string> OIDCPoll(const Token& t, std::string_view pollToken);
  Result<Session> OIDCExchange(const Token& t, std::string_view code, std::string_view codeVerifier);
  // Clears the local session whatever happens; reports only a failure to
  // reach the service.
  Result<void> Logout(const Token& t);

  // Account.
  Result<User> Me(const Token& t);
  Result<std::vector<Subscription>> Subscriptions(const Token& t);
  Result<std::vector<Location>> SubscriptionLocations(const Token& t, std::string_view subscriptionId);
  struct TunnelConfigResult {
    std::optional<api::TunnelConfig> config;  // none when not modified
    bool notModified = false;
  };
  Result<TunnelConfigResult> TunnelConfig(const Token& t, std::string_view subscriptionId,
                                             std::string_view locationId, std::string_view etag);
  Result<AutoCandidatesResult> AutoCandidates(const Token& t, std::string_view subscriptionId,
                                              std::string_view etag);

  // Plans and orders.
  Result<std::vector<Plan>> Catalogue(const Token& t);
  Result<std::vector<PaymentMethod>> PaymentMethods(const Token& t, std::string_view planId);
  Result<Order> Checkout(const Token& t, std::string_view planId, std::string_view paymentMethod,
                         std::string_view referralCode);
  Result<Order> GuestOrder(const Token& t, std::string_view email, std::string_view planId,
                           std::string_view paymentMethod, std::string_view referralCode);
  Result<api::OrderStatus> OrderStatus(const Token& t, std::string_view orderId, std::string_view statusToken);
  Result<std::vector<OrderRecord>> Orders(const Token& t);
  Result<Renewal> SetAutoRenew(const Token& t, std::string_view subscriptionId, bool enabled);

  // Devices and account.
  Result<void> RegisterDevice(const Token& t, std::string_view deviceModel, std::string_view osVersion);
  Result<std::vector<Device>> Devices(const Token& t);
  Result<void> RevokeDevice(const Token& t, std::string_view deviceId);
  Result<void> RequestAccountLink(const Token& t, std::string_view email);
  Result<void> RequestAccountDeletion(const Token& t);
  Result<TVPairing> TVPairingInfo(const Token& t, std::string_view tvCode);
  Result<void> TVPairingApprove(const Token& t, std::string_view tvCode, std::string_view subscriptionId);

  // Version policy and diagnostics.
  Result<VersionPolicy> AppVersionPolicy(const Token& t, std::string_view platform);
  // moment: RFC 3339 in UTC without fractions.
  Result<void> SendDiagnostics(const Token& t, std::string_view errorCode, std::string_view appVersion,
                               std::string_view coreVersion, WallTime moment);
  Result<AutoDiagnosticsResult> SendAutoDiagnostics(const Token& t, const std::vector<AutoDiagnosticEvent>& events);

  // The lower layer every endpoint uses; public for the few callers that
  // speak to an endpoint of their own.
  struct Request {
    std::string method;
    std::string path;  // relative to the base address; ids already escaped
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<json::Value> body;
    Headers headers;
    bool isPublic = false;
  };
  Result<HttpResponse> Send(const Token& t, const Request& r);
  // Fills out from a 2xx answer's body (blank bodies leave it empty), or gives
  // the status table's error for any other status.
  template <class T, class F>
  static Result<void> Decode(const HttpResponse& resp, T* out, F decoder);
  static std::string ReasonOf(std::string_view body);

 private:
  Client(store::TokenStore& tokens, Options options, Config cfg, BaseURL base, std::optional<BaseURL> direct);

  Result<HttpResponse> exchange(const Token& t, const Request& r, const std::string& accessToken);
  Result<HttpRequest> buildRequest(const BaseURL& base, const Request& r, const std::string& accessToken) const;
  Result<std::string> refresh(const Token& t, const std::string& failedToken);
  void sessionLost();
  void suspendDirect();
  Result<Session> acceptSession(const HttpResponse& resp);
  static Result<void> DecodeJson(const HttpResponse& resp, const std::function<Result<void>(const json::Value&)>& fill);
  bool lockRefresh(const Token& t);

  store::TokenStore& tokens_;
  std::shared_ptr<HttpTransport> http_;
  const Clock& now_;
  Config cfg_;
  BaseURL base_;
  std::optional<BaseURL> direct_;
  std::atomic<std::int64_t> directSuspendedUntil_{0};  // Unix ns
  std::timed_mutex refreshMu_;                          // single-flight refresh; held across the exchange
  std::mutex sessionMu_;   // makes "is this still the session" and its save one step
  std::mutex callbackMu_;
  std::function<void()> onSessionLost_;  // guarded by callbackMu_
};

template <class T, class F>
Result<void> Client::Decode(const HttpResponse& resp, T* out, F decoder) {
  return DecodeJson(resp, [&](const json::Value& v) -> Result<void> {
    if (out == nullptr) return {};
    auto r = decoder(v);
    if (!r) return std::unexpected(r.error());
    *out = std::move(*r);
    return {};
  });
}

}  // namespace qorv::api
