// ProxyClient over the program's HTTP transport: the probe's own request
// shape, carried through the local proxy with the transport's codes.
#include <algorithm>
#include <memory>

#include "api/transport.h"
#include "selection/probes.h"

namespace qorv::selection {
namespace {

class TransportProxyClient final : public HttpClient {
 public:
  TransportProxyClient(std::shared_ptr<api::HttpTransport> transport, api::LocalProxy proxy,
                       ProxyClientOptions options)
      : transport_(std::move(transport)), proxy_(std::move(proxy)), options_(std::move(options)) {}

  qorv::Result<void> Send(const Token& token, const HttpRequest& request,
                          const std::function<bool(const HttpResponse&)>& onHead,
                          const std::function<bool(std::string_view)>& onData) override {
    if (token.Cancelled()) return std::unexpected(token.Err());
    if (!transport_) return Fail(qorv::codes::kTransportFailed, "no HTTP transport on this platform");
    const auto limit = std::max(std::chrono::milliseconds(1),
                                std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout));
    api::HttpRequest r;
    r.method = request.method;
    r.url = request.url;
    r.headers = request.headers;
    if (request.method != "GET" && request.method != "HEAD") r.body = request.body;
    // One limit for the connection with its handshake and for the whole
    // request.
    r.dialTimeout = limit;
    r.responseHeaderTimeout = limit;
    r.overallTimeout = limit;
    r.caFile = options_.tls.caFile;
    r.proxy = proxy_;
    r.keepAlive = options_.keepAlive;
    r.http2 = options_.tryHttp2;
    r.decompress = options_.decompress;
    // Probes are tests of the path; sending one twice does no harm.
    r.replaySafe = true;

    api::HttpSink sink;
    sink.onHead = [&](const api::HttpResponse& head) {
      HttpResponse h;
      h.status = head.status;
      h.headers = head.headers;
      return onHead(h);
    };
    sink.onData = onData;
    auto out = transport_->Stream(token, r, sink);
    if (out.response) return {};
    if (token.Cancelled()) return std::unexpected(token.Err());
    return std::unexpected(out.response.error());
  }

  void CloseIdle() override {
    if (transport_) transport_->CloseIdle();
  }

 private:
  const std::shared_ptr<api::HttpTransport> transport_;
  const api::LocalProxy proxy_;
  const ProxyClientOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> ProxyClient(int port, const std::string& user, const std::string& password,
                                        const ProxyClientOptions& options) {
  // A transport of its own: the client's kept connections lead to one
  // proxy and go with it.
  auto transport = api::NewPlatformTransport();
  return std::make_shared<TransportProxyClient>(transport ? *transport : nullptr, api::LocalProxy{port, user, password},
                                                options);
}

}  // namespace qorv::selection
