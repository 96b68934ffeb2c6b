// ProxyClient on libcurl.
//
// Cancellation is prompt: every socket a request opens is recorded, and a
// cancelled token shuts them down, which wakes libcurl's poll at once (its
// progress callback alone would only notice up to a second later).
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "selection/probes.h"

namespace qorv::selection {
namespace {

// libcurl's global setup belongs before the first handle. The constructor calls this, and
// call_once makes clients built at the same time wait until the setup is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also drops CR and LF, because libcurl hands over header lines with their line end.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The sockets of one easy handle. libcurl hands the close callback's data to
// each connection when it opens it and calls it whenever that connection
// closes, which with keep-alive is long after the request that opened it; so
// this lives as long as the handle, not as one request.
struct SocketBook {
  std::mutex socketsMu;
  std::set<curl_socket_t> sockets;  // guarded by socketsMu
  bool cancelled = false;           // guarded by socketsMu

  // Shuts the sockets down without closing them, as libcurl still owns the descriptors and closes
  // them through CloseSocket. Setting cancelled under the same lock covers a socket just being
  // opened: either it is in the set already, or OpenSocket sees the flag and refuses it.
  void ShutdownAll() {
    std::lock_guard lock(socketsMu);
    cancelled = true;
    for (curl_socket_t s : sockets) ::shutdown(s, SHUT_RDWR);
  }
};

// State of one request, reached from libcurl's callbacks.
struct Transfer {
  // The pointers lead to Send's arguments, so a Transfer is of use only until Send returns.
  const Token* token = nullptr;
  const std::function<bool(const HttpResponse&)>* onHead = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;
  HttpResponse response;
  bool headDelivered = false;
  // Set when onHead or onData returned false; Send then reports success in place of the write
  // error this causes in libcurl.
  bool stoppedByCaller = false;
  SocketBook* book = nullptr;

  void ShutdownAll() { book->ShutdownAll(); }
};

curl_socket_t OpenSocket(void* p, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<SocketBook*>(p);
  curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  std::lock_guard lock(t->socketsMu);
  if (t->cancelled) {
    ::close(s);
    return CURL_SOCKET_BAD;
  }
  t->sockets.insert(s);
  return s;
}

int CloseSocket(void* p, curl_socket_t s) {
  auto* t = static_cast<SocketBook*>(p);
  {
    std::lock_guard lock(t->socketsMu);
    // The descriptor leaves the set before the close, because the system may hand out its number
    // again at once and a cancel would then shut down an unrelated one.
    t->sockets.erase(s);
  }
  return ::close(s);
}

// Called once per header line, including the status line and the closing blank line, which has no
// colon and adds nothing. Returning anything but the full length would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a proxy's CONNECT answer or a 1xx answer):
    // only the final answer's headers count.
    t->response.headers.clear();
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * count;
}

// Hands the head over before the first body byte (or at the end for an
// empty body).
bool DeliverHead(Transfer* t, CURL* curl) {
  if (t->headDelivered) return true;
  // Set before onHead runs, so the head is offered once at most, whatever onHead answers.
  t->headDelivered = true;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  t->response.status = static_cast<int>(status);
  if (!(*t->onHead)(t->response)) {
    t->stoppedByCaller = true;
    return false;
  }
  return true;
}

struct WriteContext {
  Transfer* transfer;
  CURL* curl;
};

size_t OnWrite(char* data, size_t size, size_t count, void* p) {
  auto* w = static_cast<WriteContext*>(p);
  if (!DeliverHead(w->transfer, w->curl)) return CURL_WRITEFUNC_ERROR;
  if (!(*w->transfer->onData)(std::string_view(data, size * count))) {
    w->transfer->stoppedByCaller = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  // A nonzero return makes libcurl abort. This is the slower way out, for moments when no recorded
  // socket is there to be shut down.
  return t->token->Cancelled() ? 1 : 0;
}

Error ErrorOf(CURLcode code, CURL* curl, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  long connectCode = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  // Tested before the code, because a proxy that refuses the tunnel shows up as a general transfer
  // error; only the status of its CONNECT answer tells that the credentials were the cause.
  if (connectCode == 407) return Error(qorv::codes::kProxyAuthRejected, "proxy rejected credentials");
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(qorv::codes::kDnsFailed, text);
    case CURLE_OPERATION_TIMEDOUT:
      return Error(qorv::codes::kTimeout, text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Error(qorv::codes::kTlsFailed, text);
    case CURLE_PARTIAL_FILE:
      return Error(qorv::codes::kBodyIncomplete, text);
    case CURLE_COULDNT_CONNECT:
      return Error(qorv::codes::kConnectFailed, text);
    default:
      return Error(qorv::codes::kTransportFailed, text);
  }
}

// Each Send works on a handle of its own, so Sends can overlap; mu_ guards just the pool and the
// map of books and is not held during a transfer. The destructor closes only the idle handles, so
// no Send may still be running then.
class CurlProxyClient final : public HttpClient {
 public:
  CurlProxyClient(int port, std::string user, std::string password, ProxyClientOptions options)
      : proxy_("http://127.0.0.1:" + std::to_string(port)),
        user_(std::move(user)),
        password_(std::move(password)),
        options_(std::move(options)) {
    GlobalInit();
  }
  ~CurlProxyClient() override { CloseIdle(); }

  qorv::Result<void> Send(const Token& token, const HttpRequest& request,
                    const std::function<bool(const HttpResponse&)>& onHead,
                    const std::function<bool(std::string_view)>& onData) override {
    if (token.Cancelled()) return std::unexpected(token.Err());
    CURL* curl = TakeHandle();
    if (curl == nullptr) return Fail(qorv::codes::kTransportFailed, "cannot make a request");
    Transfer t;
    t.token = &token;
    t.onHead = &onHead;
    t.onData = &onData;
    WriteContext w{&t, curl};
    char detail[CURL_ERROR_SIZE] = {0};

    // At least 1, since libcurl takes a total timeout of 0 as no limit: 500 microseconds would
    // round down to 0 ms and could wait without end.
    const long timeoutMs = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count()));
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    // Even plain http goes through a CONNECT tunnel: what answers must be the
    // origin, never the probe inbound itself.
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    // A redirect is an answer like any other here: its status and headers go to onHead.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Without keepAlive the connection closes after the transfer; with it, GiveBack pools the
    // handle and its one kept connection can serve the next request.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, options_.keepAlive ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    // HTTP/2 is offered only over TLS, where the server can decline it; plain http stays at 1.1.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     options_.tryHttp2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                       : static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (options_.decompress) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.tls.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.tls.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    t.book = BookOf(curl);
    {
      std::lock_guard lock(t.book->socketsMu);
      // A cancel can arrive just as a transfer succeeds, and the handle is then pooled with the
      // flag set. Left so, OpenSocket would refuse every socket of the next request.
      t.book->cancelled = false;
    }
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, t.book);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, t.book);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &w);
    // Progress reports are off by default, and OnProgress would not be called without this.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    curl_slist* headers = nullptr;
    bool badHeader = false;
    for (const auto& [k, v] : request.headers) {
      const std::string line = k + ": " + v;
      // A line break would let a value start further header lines, and a NUL would cut the line at
      // c_str(). The length 3 is needed because a view of the bare literal would end before the
      // NUL. One bad header keeps the whole request from being sent.
      if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) badHeader = true;
      headers = curl_slist_append(headers, line.c_str());
    }
    // A name without a value removes a header libcurl would add itself; with Expect sent, a larger
    // POST may wait for a 100 answer before its body goes out.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl keeps this pointer without copying the body, so request must outlive the perform
      // below. The explicit size lets the body contain NUL bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = CURLE_OK;
    if (badHeader) {
      code = CURLE_BAD_FUNCTION_ARGUMENT;
    } else {
      auto reg = token.OnCancel([&t] { t.ShutdownAll(); });
      code = curl_easy_perform(curl);
    }
    // The order decides. A stop asked for by a callback is a success; a cancel takes the place of
    // the socket error it provokes; a transfer that finished in spite of a cancel stays a success.
    // The last branch matters for its call to DeliverHead: when no body bytes came, as after HEAD,
    // onHead has not run yet.
    qorv::Result<void> out;
    if (t.stoppedByCaller) {
      out = {};
    } else if (token.Cancelled() && code != CURLE_OK) {
      out = std::unexpected(token.Err());
    } else if (code != CURLE_OK) {
      out = std::unexpected(ErrorOf(code, curl, detail));
    } else if (!DeliverHead(&t, curl) && !t.stoppedByCaller) {
      out = {};
    }
    // libcurl does not copy the list, so the handle has to let go of it before it is freed; a
    // pooled handle would otherwise keep a dangling pointer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // Only a handle whose transfer ended well may be pooled; after an abort its connection can be
    // half read or shut down.
    GiveBack(curl, code == CURLE_OK);
    return out;
  }

  void CloseIdle() override {
    // Cleanup takes mu_ itself, so the handles are moved out and the lock is dropped before the
    // loop; holding it would deadlock.
    std::vector<CURL*> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
    for (CURL* c : idle) Cleanup(c);
  }

 private:
  // With keep-alive a handle keeps its connection for the next request.
  CURL* TakeHandle() {
    // The handle returned last goes out first. An empty pool makes a new one, so the pool can grow
    // to as many handles as there were overlapping Sends.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CURL* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    return curl_easy_init();
  }
  void GiveBack(CURL* curl, bool clean) {
    if (options_.keepAlive && clean) {
      // The other callbacks' data pointers refer to this request's stack.
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
      std::lock_guard lock(mu_);
      idle_.push_back(curl);
      return;
    }
    Cleanup(curl);
  }
  SocketBook* BookOf(CURL* curl) {
    std::lock_guard lock(mu_);
    auto& book = books_[curl];
    if (!book) book = std::make_unique<SocketBook>();
    return book.get();
  }
  // The handle's connections close (and reach its book) inside cleanup.
  void Cleanup(CURL* curl) {
    // Has to come before the erase, which frees the book that CloseSocket still uses in here.
    curl_easy_cleanup(curl);
    std::lock_guard lock(mu_);
    books_.erase(curl);
  }

  const std::string proxy_;
  const std::string user_;
  const std::string password_;
  const ProxyClientOptions options_;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
  std::map<CURL*, std::unique_ptr<SocketBook>> books_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<HttpClient> ProxyClient(int port, const std::string& user, const std::string& password,
                                        const ProxyClientOptions& options) {
  return std::make_shared<CurlProxyClient>(port, user, password, options);
}

}  // namespace qorv::selection
