// The HTTP seam of the service client.
//
// The client decides what to send, where, and how long each phase may take;
// a transport only carries one request and reads one answer. Backends: libcurl
// on Linux (linux/curl_transport.cc), WinHTTP on Windows
// (windows/winhttp_transport.cc).
//
// A transport must never follow redirects, must always verify the peer's
// certificate and host name, and must stop reading an answer whose body grows
// past maxBody. Failures are errors with one of the codes below, so the client
// can classify them without knowing the backend.
#pragma once

#include <chrono>
#include <cstddef>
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

struct HttpRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Time to open the TCP connection; the TLS handshake may take 5 s more.
  std::chrono::milliseconds dialTimeout{15'000};
  // From the moment the request is written until the answer's headers arrive.
  std::chrono::milliseconds responseHeaderTimeout{20'000};
  // The whole exchange, body included.
  std::chrono::milliseconds overallTimeout{30'000};
  std::size_t maxBody = 8u << 20;
  std::string caFile;  // extra trusted certificates (PEM); empty: the system's only
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// A transport fails with codes::kResolveFailed (the host name did not
// resolve), codes::kTimedOut (dial, TLS, header or overall limit), codes::kResponseTooLarge
// (body over maxBody), codes::kCancelled (the caller's token ended) or
// codes::kTransportFailed (refused, reset, TLS and the rest).
struct HttpOutcome {
  Result<HttpResponse> response = std::unexpected(Error(codes::kTransportFailed));
  // True once the whole request (headers and body) was handed to the network.
  // A failed request that was written may have reached the service.
  bool requestWritten = false;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Performs one request. Returns soon (within about 100 ms) after the token
  // is cancelled. Thread-safe; connections may be kept and reused.
  virtual HttpOutcome Do(const Token& token, const HttpRequest& request) = 0;
};

// The platform's transport, or an error when the platform has none.
Result<std::shared_ptr<HttpTransport>> NewPlatformTransport();

}  // namespace qorv::api
