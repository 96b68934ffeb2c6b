// The HTTP transport on WinHTTP.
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
#include <cstdint>
#include <map>
#include <optional>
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

std::string_view CodeOf(wire::FailureKind kind) {
  switch (kind) {
    case wire::FailureKind::kTls:
      return codes::kTlsFailed;
    case wire::FailureKind::kConnect:
      return codes::kConnectFailed;
    default:
      return wire::TransportCodeOf(kind);
  }
}

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(HINTERNET session) : session_(session) {}
  ~WinHttpTransport() override {
    for (auto& [path, store] : stores_) CertCloseStore(store, 0);
  }

  HttpOutcome Stream(const Token& token, const HttpRequest& request, const HttpSink& sink) override {
    HttpOutcome out;
    auto fail = [&](std::string_view code, std::string message) {
      out.response = std::unexpected(Error(code, std::move(message)));
      return out;
    };
    if (token.Cancelled()) {
      out.response = std::unexpected(Error(codes::kCancelled, "cancelled before the request").WithCause(token.Err()));
      return out;
    }
    if (auto ok = CheckRequest(request); !ok) {
      out.response = std::unexpected(ok.error());
      return out;
    }
    const auto start = Clock::now();
    auto url = wire::SplitUrl(request.url);
    if (!url) return fail(codes::kInvalidUrl, url.error().Text());
    auto block = wire::HeaderBlock(request.headers);
    if (!block) return fail(codes::kInvalidHeader, block.error().Text());
    if (!request.proxy && netx::FirewallActive() && !netx::IsIPLiteral(url->host)) {
      auto addrs = netx::CurrentResolver()->LookupHost(token, url->host);
      if (!addrs) return fail(codes::kResolveFailed, addrs.error().Text());
    }
    auto session = request.proxy ? ProxySession(request.proxy->port) : nullptr;
    if (request.proxy && !session) return fail(codes::kTransportFailed, "cannot open a WinHTTP session");
    HINTERNET sessionHandle = session ? session->get() : session_.get();

    winhttp::ExchangeOptions options;
    options.http2 = request.http2;
    options.decompress = request.decompress;
    // A request on a kept connection that dies before the answer may be
    // sent again by WinHTTP; a POST may already have taken effect, so it
    // neither keeps nor (being marked close) shares its connection.
    options.keepAlive = request.keepAlive &&
                        (request.replaySafe || request.method == "GET" || request.method == "HEAD");
    if (request.proxy) {
      options.proxyUser = &request.proxy->user;
      options.proxyPassword = &request.proxy->password;
    }
    if (!request.caFile.empty()) {
      std::string error;
      options.extraRoots = Store(request.caFile, &error);
      if (!options.extraRoots) return fail(codes::kTlsFailed, error);
    }
    winhttp::ExchangeLimits limits{start, request.dialTimeout, kTlsAllowance, request.responseHeaderTimeout,
                                   start + request.overallTimeout};
    HttpResponse head;
    bool proxyRejected = false;
    bool stopped = false;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    const std::string& body = request.body ? *request.body : std::string();
    auto onHead = [&](const wire::RawHead& raw) {
      if (request.proxy && raw.status == 407) {
        proxyRejected = true;
        return false;
      }
      head.status = raw.status;
      head.headers = raw.headers;
      total = wire::ContentLength(head.headers);
      if (sink.onHead && !sink.onHead(head)) {
        stopped = true;
        return false;
      }
      return true;
    };
    auto onData = [&](std::string_view piece) {
      if (sink.onData && !sink.onData(piece)) {
        stopped = true;
        return false;
      }
      received += piece.size();
      if (sink.onProgress) sink.onProgress(received, total);
      return true;
    };
    auto result = winhttp::Exchange(sessionHandle, token, *url, request.method, *block, body, options, limits, onHead,
                                     onData);
    out.requestWritten = result.written || result.headDelivered;
    if (proxyRejected) return fail(codes::kProxyAuthRejected, "proxy rejected credentials");
    if (stopped) {
      out.stopped = true;
      out.response = std::move(head);
      return out;
    }
    if (result.cancelled || (!result.ok && token.Cancelled())) {
      out.response = std::unexpected(Error(codes::kCancelled, "cancelled").WithCause(token.Err()));
      return out;
    }
    if (!result.ok && result.bodyIncomplete) return fail(codes::kBodyIncomplete, result.detail);
    if (!result.ok) return fail(CodeOf(result.kind), result.detail);
    out.response = std::move(head);
    return out;
  }

  // WinHTTP keeps idle connections per session, so a fresh session drops
  // them; requests still running finish on the old one, which closes when
  // the last of them lets go of it.
  void CloseIdle() override {
    std::map<int, std::shared_ptr<winhttp::Handle>> old;
    std::lock_guard lock(mu_);
    old.swap(proxySessions_);
  }

 private:
  // A session per local proxy (WINHTTP_ACCESS_TYPE_NAMED_PROXY with that
  // address only, so the machine's proxy settings never apply). https
  // requests cross it in a CONNECT tunnel; WinHTTP cannot be made to tunnel
  // plain http, so such a request goes to the proxy in absolute form.
  std::shared_ptr<winhttp::Handle> ProxySession(int port) {
    std::lock_guard lock(mu_);
    auto& slot = proxySessions_[port];
    if (!slot) {
      const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(port);
      auto h = std::make_shared<winhttp::Handle>(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
      if (!*h) return nullptr;
      slot = std::move(h);
    }
    return slot;
  }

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
  std::vector<std::pair<std::string, HCERTSTORE>> stores_;                  // guarded by mu_
  std::map<int, std::shared_ptr<winhttp::Handle>> proxySessions_;           // guarded by mu_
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
