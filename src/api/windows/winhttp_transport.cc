// The service client's HTTP transport on WinHTTP.
//
// One asynchronous WinHTTP session per transport: WinHTTP keeps idle
// connections per session, so they are reused across requests and threads.
// Machine proxy settings are not used (WINHTTP_ACCESS_TYPE_NO_PROXY): the
// service is reached directly, as through a firewall-exempt program.
//
// Names are resolved by WinHTTP itself, which asks the system's DNS client
// service. While the kill switch is active that service is another process,
// so its look-ups leave only towards the DNS servers the rules allow; other
// names fail with "resolve_failed". WinHTTP offers no way to connect to an
// address of our choosing while keeping the host name for SNI and the
// certificate check (connecting to the literal address would send the
// address as SNI), so the in-process resolver is only consulted here to
// fail early and clearly when the name does not resolve at all.
#include <algorithm>
#include <memory>
#include <mutex>

#include "api/http_wire.h"
#include "api/netx.h"
#include "api/transport.h"
#include "api/windows/winhttp_exchange.h"

namespace qorv::api {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTlsAllowance = std::chrono::seconds(5);

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(HINTERNET session) : session_(session) {}
  ~WinHttpTransport() override {
    for (auto& [path, store] : stores_) CertCloseStore(store, 0);
  }

  HttpOutcome Do(const Token& token, const HttpRequest& request) override {
    HttpOutcome out;
    auto fail = [&](std::string_view code, std::string message) {
      out.response = std::unexpected(Error(code, std::move(message)));
      return out;
    };
    if (token.Cancelled()) return fail(codes::kCancelled, token.Err().Code());
    const auto start = Clock::now();
    auto url = wire::SplitUrl(request.url);
    if (!url) return fail(codes::kTransportFailed, url.error().Text());
    auto block = wire::HeaderBlock(request.headers);
    if (!block) return fail(codes::kTransportFailed, block.error().Text());
    if (netx::FirewallActive() && !netx::IsIPLiteral(url->host)) {
      auto addrs = netx::CurrentResolver()->LookupHost(token, url->host);
      if (!addrs) return fail(codes::kResolveFailed, addrs.error().Text());
    }
    winhttp::ExchangeOptions options;
    options.http2 = true;
    // A request on a kept connection that dies before the answer may be
    // sent again by WinHTTP; a POST may already have taken effect, so it
    // neither keeps nor (being marked close) shares its connection.
    options.keepAlive = request.method == "GET" || request.method == "HEAD";
    if (!request.caFile.empty()) {
      std::string error;
      options.extraRoots = Store(request.caFile, &error);
      if (!options.extraRoots) return fail(codes::kTransportFailed, error);
    }
    winhttp::ExchangeLimits limits{start, request.dialTimeout, kTlsAllowance, request.responseHeaderTimeout,
                                   start + request.overallTimeout};
    HttpResponse response;
    bool tooLarge = false;
    const std::string& body = request.body ? *request.body : std::string();
    auto onHead = [&](const wire::RawHead& head) {
      response.status = head.status;
      response.headers = head.headers;
      return true;
    };
    auto onData = [&](std::string_view piece) {
      if (response.body.size() + piece.size() > request.maxBody) {
        tooLarge = true;
        return false;
      }
      response.body.append(piece);
      return true;
    };
    auto result = winhttp::Exchange(session_.get(), token, *url, request.method, *block, body, options, limits, onHead,
                                     onData);
    out.requestWritten = result.written || result.headDelivered;
    if (tooLarge) return fail(codes::kResponseTooLarge, "response too large");
    if (!result.ok) return fail(wire::TransportCodeOf(result.kind), result.detail);
    out.response = std::move(response);
    return out;
  }

 private:
  // One store per CA file for the transport's life: the files are test
  // fixtures that do not change while the program runs.
  HCERTSTORE Store(const std::string& path, std::string* error) {
    std::lock_guard lock(mu_);
    for (auto& [p, store] : stores_) {
      if (p == path) return store;
    }
    HCERTSTORE store = winhttp::LoadPemStore(path, error);
    if (store) stores_.emplace_back(path, store);
    return store;
  }

  winhttp::Handle session_;
  std::mutex mu_;
  std::vector<std::pair<std::string, HCERTSTORE>> stores_;  // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<HttpTransport>> NewPlatformTransport() {
  HINTERNET session = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                  WINHTTP_FLAG_ASYNC);
  if (!session)
    return Fail(codes::kTransportFailed, "cannot open a WinHTTP session: " + wire::WinHttpErrorText(GetLastError()));
  return std::shared_ptr<HttpTransport>(std::make_shared<WinHttpTransport>(session));
}

}  // namespace qorv::api
