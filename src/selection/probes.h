// The probe and race primitives: does a tunnel that the proxy core just
// brought up really carry data, end to end?
//
// Every primitive reports its outcome as a Result (codes in selection.h) and
// never fails otherwise. They hold no state between calls. Races run their
// slots on threads of their own; a race returns only after those threads
// have ended (each one honours the race's token), so nothing a check
// captures by reference outlives the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/token.h"
#include "selection/selection.h"

namespace qorv::selection {

// TLS client settings of probes. An empty caFile means the system's trust
// store; certificates are always verified.
struct TlsConfig {
  std::string caFile;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // of the final answer only
  // The first value of a header, compared without regard to case; empty
  // when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// An HTTP client whose every request goes through one local proxy.
//
// Send calls onHead once with the final answer's status and headers, then
// onData with body pieces in order. Either callback may return false to stop
// reading; Send then gives success. An error before onHead means the request
// could not be sent; after it, the body broke off. A cancelled token ends
// the request promptly with the token's error. Thread-safe: several Sends
// may run at once.
//
// Send fails with the HTTP transport's codes (api/transport.h), or with the
// token's own error when it was cancelled.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual qorv::Result<void> Send(const Token& token, const HttpRequest& request,
                            const std::function<bool(const HttpResponse&)>& onHead,
                            const std::function<bool(std::string_view)>& onData) = 0;
  // Closes connections kept for reuse.
  virtual void CloseIdle() = 0;
};

struct ProxyClientOptions {
  std::chrono::nanoseconds timeout{std::chrono::seconds(15)};  // handshake and whole request
  TlsConfig tls;
  bool keepAlive = false;
  bool tryHttp2 = false;
  bool decompress = false;
};

// A client through the probe inbound 127.0.0.1:port with basic proxy
// credentials. Redirects are never followed, and proxy settings of the
// environment are ignored.
std::shared_ptr<HttpClient> ProxyClient(int port, const std::string& user, const std::string& password,
                                        const ProxyClientOptions& options);
inline std::shared_ptr<HttpClient> ProxyClient(int port, const std::string& user, const std::string& password,
                                               std::chrono::nanoseconds timeout, const TlsConfig& tls) {
  ProxyClientOptions o;
  o.timeout = timeout;
  o.tls = tls;
  return ProxyClient(port, user, password, o);
}
void Release(const std::shared_ptr<HttpClient>& client);

// Sizes a data probe may ask for, and the fixed values of the races.
inline constexpr std::int64_t kDataProbeSizes[] = {65536, 131072, 262144};
inline constexpr std::size_t kUploadBytes = 16384;
inline constexpr std::int64_t kBackupMinBytes = 32768;
inline constexpr std::int64_t kBackupMaxBytes = 65536;
inline constexpr std::chrono::milliseconds kSiteStagger{300};
inline constexpr std::chrono::milliseconds kSecondEndpointDelay{300};
inline constexpr std::chrono::milliseconds kBackupDelayCap{1500};
// Start delay of race slot i.
std::chrono::milliseconds SlotDelay(int slot);

// The public sites of the backup check: root pages of large services that
// censors commonly block.
const std::vector<std::string>& BlockedSites();

// Uploads random bytes to a probe endpoint and checks the echo and the
// digest of a download of size bytes.
Result DataProbe(const Token& token, HttpClient& client, const std::string& url, std::int64_t size);
// Reads part of a blocked site's page.
Result BlockedSite(const Token& token, HttpClient& client, const std::string& url);
// BlockedSite over urls, 300 ms apart; the first verified result wins.
Result BlockedSiteRace(const Token& token, HttpClient& client, const std::vector<std::string>& urls);

using BackupCheck = std::function<Result(const Token&)>;
using EndpointCheck = std::function<Result(const Token&, const std::string& url)>;
// Probes at most two endpoints, with the backup check as a fallback that a
// tampered download (or, when busyCountsAsFailure is false, a busy service)
// vetoes.
Result ProbeEndpoints(const Token& token, const std::vector<std::string>& urls, std::chrono::nanoseconds timeout,
                      const BackupCheck& backup, bool busyCountsAsFailure, const EndpointCheck& check);

using SlotCheck = std::function<Result(const Token&, int slot)>;
using SlotResult = std::function<void(int slot, const Result& result)>;
using SlotStart = std::function<void(int slot)>;
// Runs count slots with staggered starts; the first verified slot wins (its
// index), else -1. onResult is called on this thread; onStart on the slot's.
int HedgedRace(const Token& token, int count, std::chrono::nanoseconds timeout, const SlotCheck& check,
               const SlotResult& onResult, const SlotStart& onStart);

// "dns", "timeout", "tls" or "transport_failed" for a failed request.
std::string failureCode(const Token& token, const Error& error);

}  // namespace qorv::selection
