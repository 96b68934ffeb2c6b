// The program's one HTTP client seam: the service client, the geo data
// download and the probes through the proxy core all go through it.
//
// The caller decides what to send, where, and how long each phase may take;
// a transport only carries one request and reads one answer, either into
// memory (Do) or piece by piece into a sink (Stream). Backends: libcurl on
// Linux (linux/curl_transport.cc), WinHTTP on Windows
// (windows/winhttp_transport.cc).
//
// A transport never follows redirects, always verifies the peer's
// certificate and host name, and ignores the machine's proxy settings.
// Failures are errors with one of the codes below, so callers can classify
// them without knowing the backend.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/token.h"

namespace qorv::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header with this name (ASCII case ignored), or nullptr.
const std::string* FindHeader(const Headers& headers, std::string_view name);

// A local HTTP proxy (the proxy core's probe inbound on 127.0.0.1) with Basic
// credentials. Every request crosses it in a CONNECT tunnel, plain http too,
// so what answers is the origin and never the proxy itself.
struct LocalProxy {
  int port = 0;
  std::string user;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Time to open the TCP connection; the TLS handshake may take 5 s more.
  std::chrono::milliseconds dialTimeout{15'000};
  // From the moment the request is written until the answer's headers arrive.
  std::chrono::milliseconds responseHeaderTimeout{20'000};
  // The whole exchange, body included.
  std::chrono::milliseconds overallTimeout{30'000};
  std::size_t maxBody = 8u << 20;  // Do only; a sink decides for itself
  std::string caFile;  // extra trusted certificates (PEM); empty: the system's only
  std::optional<LocalProxy> proxy;
  bool httpsOnly = false;  // an http:// address is refused ("invalid_url")
  bool keepAlive = true;   // the connection may serve a later request
  bool http2 = true;       // offer HTTP/2 in the TLS handshake
  bool decompress = false;
  // A request other than GET or HEAD gets a fresh connection unless the
  // caller says repeating it is harmless: a library may silently send it
  // again when a reused connection dies, and it may already have taken effect.
  bool replaySafe = false;
};

struct HttpResponse {
  int status = 0;
  Headers headers;   // of the final answer only
  std::string body;  // empty after Stream
};

// Where Stream delivers an answer. onHead sees the final answer's status and
// headers once, before the first body byte (or at the end for an empty
// body); onData the body's pieces in order; onProgress, after each piece,
// the bytes received so far and the announced length when there is one.
// onHead or onData returning false stops reading: the exchange then counts
// as a success with stopped set. Empty callbacks accept everything.
struct HttpSink {
  std::function<bool(const HttpResponse& head)> onHead;
  std::function<bool(std::string_view piece)> onData;
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> onProgress;
};

// A transport fails with
//   codes::kResolveFailed     the host name did not resolve
//   codes::kTimedOut          dial, TLS, header or overall limit
//   codes::kTlsFailed         handshake or certificate refused
//   codes::kConnectFailed     the connection was refused or unreachable
//   codes::kProxyAuthRejected the local proxy refused the credentials
//   codes::kBodyIncomplete    the body ended before its announced length
//   codes::kResponseTooLarge  the body grew past maxBody (Do)
//   codes::kCancelled         the caller's token ended (its error is the cause)
//   codes::kInvalidUrl, codes::kInvalidHeader  the request could not be formed
//   codes::kTransportFailed   reset and the rest.
struct HttpOutcome {
  Result<HttpResponse> response = std::unexpected(Error(codes::kTransportFailed));
  // True once the whole request (headers and body) was handed to the network.
  // A failed request that was written may have reached the service.
  bool requestWritten = false;
  bool stopped = false;  // a sink callback ended the reading
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Performs one request, handing the answer to the sink. Returns soon
  // (within about 100 ms) after the token is cancelled. Thread-safe;
  // connections may be kept and reused.
  virtual HttpOutcome Stream(const Token& token, const HttpRequest& request, const HttpSink& sink) = 0;
  // Closes connections kept for reuse.
  virtual void CloseIdle() {}

  // One request with the answer read into memory, at most maxBody bytes.
  HttpOutcome Do(const Token& token, const HttpRequest& request);
};

// The platform's transport, or an error when the platform has none.
Result<std::shared_ptr<HttpTransport>> NewPlatformTransport();

// Checks what every backend refuses before it sends anything: an address
// that is not absolute http(s) (or not https when httpsOnly) and header
// names or values that would let a caller's text add headers.
Result<void> CheckRequest(const HttpRequest& request);

}  // namespace qorv::api
