// One HTTP exchange on WinHTTP, shared by the service transport and the
// probe client. Windows only; the text work lives in api/http_wire.h.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_wire.h"
#include "base/token.h"

namespace qorv::api::winhttp {

// An owned HINTERNET.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Reset() {
    if (h_) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_ = nullptr;
};

// An in-memory certificate store of the CERTIFICATE blocks of a PEM file.
// Null with an error text when the file cannot be read or holds none.
HCERTSTORE LoadPemStore(const std::string& path, std::string* error);

struct ExchangeOptions {
  HCERTSTORE extraRoots = nullptr;  // trusted besides the system's roots
  bool http2 = false;
  bool decompress = false;
  bool keepAlive = true;
  const std::string* proxyUser = nullptr;  // Basic credentials for the proxy
  const std::string* proxyPassword = nullptr;
};

struct ExchangeLimits {
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds dial;           // until the TCP connection stands
  std::chrono::milliseconds tlsAllowance;   // more for the TLS handshake
  std::chrono::milliseconds headerTimeout;  // from the written request to the answer's head
  std::chrono::steady_clock::time_point overallBy;
};

struct ExchangeOutcome {
  bool ok = false;
  wire::FailureKind kind = wire::FailureKind::kOther;
  std::string detail;
  bool cancelled = false;        // the caller's token ended
  bool written = false;          // the whole request went out
  bool headDelivered = false;
  bool stoppedByCaller = false;  // a callback returned false
  bool bodyIncomplete = false;   // ended before the announced length
  std::uint64_t bodyBytes = 0;
};

// Sends one request on a session opened with WINHTTP_FLAG_ASYNC and reads
// the answer into the callbacks. Returns only when WinHTTP has released the
// request (so nothing the callbacks or the body reference is used later).
ExchangeOutcome Exchange(HINTERNET session, const Token& token, const wire::UrlParts& url, const std::string& method,
                         const std::string& headerBlock, const std::string& body, const ExchangeOptions& options,
                         const ExchangeLimits& limits, const std::function<bool(const wire::RawHead&)>& onHead,
                         const std::function<bool(std::string_view)>& onData);

}  // namespace qorv::api::winhttp
