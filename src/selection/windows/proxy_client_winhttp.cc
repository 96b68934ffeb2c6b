// ProxyClient on WinHTTP: every request goes through the probe inbound at
// 127.0.0.1:port (WINHTTP_ACCESS_TYPE_NAMED_PROXY with that address only,
// so the machine's proxy settings never apply) with Basic credentials for
// the proxy.
//
// https requests cross the proxy in a CONNECT tunnel, so what answers is the
// origin. WinHTTP cannot be made to tunnel plain http: such a request goes
// to the proxy in absolute form. The probe and blocked-site addresses are
// https only, so this matters only for callers outside those.
//
// WinHTTP keeps idle connections per session, so CloseIdle starts a fresh
// session; requests still running finish on the old one, which closes when
// the last of them lets go of it.
#include <memory>
#include <mutex>

#include "api/http_wire.h"
#include "api/windows/winhttp_exchange.h"
#include "selection/probes.h"

namespace qorv::selection {
namespace {

namespace wire = api::wire;
namespace winhttp = api::winhttp;
using Clock = std::chrono::steady_clock;

struct Session {
  winhttp::Handle handle;
};

std::string_view ProbeCodeOf(wire::FailureKind kind) {
  switch (kind) {
    case wire::FailureKind::kResolve:
      return qorv::codes::kDnsFailed;
    case wire::FailureKind::kTimeout:
      return qorv::codes::kTimeout;
    case wire::FailureKind::kTls:
      return qorv::codes::kTlsFailed;
    case wire::FailureKind::kConnect:
      return qorv::codes::kConnectFailed;
    case wire::FailureKind::kCancelled:
    case wire::FailureKind::kProtocol:
    case wire::FailureKind::kOther:
      return qorv::codes::kTransportFailed;
  }
  return qorv::codes::kTransportFailed;
}

class WinHttpProxyClient final : public HttpClient {
 public:
  WinHttpProxyClient(int port, std::string user, std::string password, ProxyClientOptions options)
      : proxy_(L"127.0.0.1:" + std::to_wstring(port)),
        user_(std::move(user)),
        password_(std::move(password)),
        options_(std::move(options)) {}

  ~WinHttpProxyClient() override {
    if (roots_) CertCloseStore(roots_, 0);
  }

  qorv::Result<void> Send(const Token& token, const HttpRequest& request,
                          const std::function<bool(const HttpResponse&)>& onHead,
                          const std::function<bool(std::string_view)>& onData) override {
    if (token.Cancelled()) return std::unexpected(token.Err());
    const auto start = Clock::now();
    auto fail = [](std::string_view code, std::string text) { return Fail(code, std::move(text)); };
    auto url = wire::SplitUrl(request.url);
    if (!url) return fail(qorv::codes::kTransportFailed, url.error().Text());
    auto block = wire::HeaderBlock(request.headers);
    if (!block) return fail(qorv::codes::kTransportFailed, block.error().Text());
    auto session = CurrentSession();
    if (!session) return fail(qorv::codes::kTransportFailed, "cannot open a WinHTTP session");

    winhttp::ExchangeOptions options;
    options.http2 = options_.tryHttp2;
    options.decompress = options_.decompress;
    options.keepAlive = options_.keepAlive;
    options.proxyUser = &user_;
    options.proxyPassword = &password_;
    if (!options_.tls.caFile.empty()) {
      std::string error;
      options.extraRoots = Roots(&error);
      if (!options.extraRoots) return fail(qorv::codes::kTlsFailed, error);
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout);
    // One limit for the connection with its handshake and for the whole
    // request, as the options define it.
    winhttp::ExchangeLimits limits{start, timeout, std::chrono::milliseconds(0), timeout, start + timeout};

    bool proxyRejected = false;
    auto head = [&](const wire::RawHead& raw) {
      if (raw.status == 407) {
        proxyRejected = true;
        return false;
      }
      HttpResponse response;
      response.status = raw.status;
      response.headers = raw.headers;
      return onHead(response);
    };
    auto result = winhttp::Exchange(session->handle.get(), token, *url, request.method, *block, request.body, options,
                                    limits, head, onData);
    if (proxyRejected) return fail(qorv::codes::kProxyAuthRejected, "proxy rejected credentials");
    if (result.cancelled || (!result.ok && token.Cancelled())) return std::unexpected(token.Err());
    if (result.ok) return {};
    if (result.bodyIncomplete) return fail(qorv::codes::kBodyIncomplete, result.detail);
    return fail(ProbeCodeOf(result.kind), result.detail);
  }

  void CloseIdle() override {
    std::shared_ptr<Session> old;
    std::lock_guard lock(mu_);
    old = std::move(session_);
  }

 private:
  std::shared_ptr<Session> CurrentSession() {
    std::lock_guard lock(mu_);
    if (!session_) {
      auto s = std::make_shared<Session>();
      s->handle = winhttp::Handle(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy_.c_str(),
                                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
      if (!s->handle) return nullptr;
      session_ = std::move(s);
    }
    return session_;
  }

  HCERTSTORE Roots(std::string* error) {
    std::lock_guard lock(mu_);
    if (!roots_) roots_ = winhttp::LoadPemStore(options_.tls.caFile, error);
    return roots_;
  }

  const std::wstring proxy_;
  const std::string user_;
  const std::string password_;
  const ProxyClientOptions options_;
  std::mutex mu_;
  std::shared_ptr<Session> session_;  // guarded by mu_
  HCERTSTORE roots_ = nullptr;        // guarded by mu_
};

}  // namespace

std::shared_ptr<HttpClient> ProxyClient(int port, const std::string& user, const std::string& password,
                                        const ProxyClientOptions& options) {
  return std::make_shared<WinHttpProxyClient>(port, user, password, options);
}

}  // namespace qorv::selection
