// The HTTP transport on Linux: libcurl's multi interface, one exchange per
// call. The multi loop wakes on the caller's token, so a cancelled request
// stops within one poll round instead of at libcurl's next progress tick.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <mutex>
#include <vector>

#include "api/http_wire.h"
#include "api/linux/own_mark.h"
#include "api/netx.h"
#include "api/transport.h"

namespace qorv::api {
namespace {

// libcurl calls this after creating a socket and before connecting it, so the mark covers the
// connection from its first packet.
int MarkOwnSocket(void*, curl_socket_t fd, curlsocktype) {
  netx::MarkOwnSocket(fd);
  return CURL_SOCKOPT_OK;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Added to the dial limit when libcurl's own connect limit is set, because that one also spans the
// TLS handshake. A dial limit of 10 s gives libcurl 15 s.
constexpr auto kTlsAllowance = std::chrono::seconds(5);
constexpr std::size_t kMaxIdleHandles = 8;

// Several transports may be constructed at once from different threads; call_once lets one of them
// initialise libcurl while the others wait.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle in its own multi handle. Kept between requests, so the
// multi's connection cache keeps idle connections for the next request.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The easy handle goes first, as the multi handle must not be torn down under it. Either may be
  // null when creation failed halfway.
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// What the token's callback may touch; outlives the request if the callback
// is still running when the request ends.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the request ended
};

// State of one exchange, shared by the libcurl callbacks and the loop in Stream. It lives on
// Stream's stack, and the callbacks run inside curl_multi_perform on the same thread, so it needs
// no lock.
struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpSink* sink = nullptr;
  CURL* easy = nullptr;
  HttpResponse head;
  bool headDelivered = false;
  bool stopped = false;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool headersStarted = false;
  bool headerOut = false;
  std::size_t bodyOut = 0;
  bool connected = false;
  bool written = false;
  Clock::time_point writtenAt{};

  // Starts the clock for the answer's headers once header output was seen and the body bytes sent
  // reach the body's size. A body of 10 bytes reported as 4 and then 6 counts as written at the
  // second report. Only the first such moment is kept.
  void NoteWritten() {
    std::size_t want = request->body ? request->body->size() : 0;
    if (!written && headerOut && bodyOut >= want) {
      written = true;
      writtenAt = Clock::now();
    }
  }

  // Hands the head over before the first body byte, or at the end for an
  // answer without one.
  bool DeliverHead() {
    if (headDelivered) return true;
    // Set before the sink is called, so onHead runs at most once even if it refuses the head.
    headDelivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    // Taken from the final header table, and needed before the first progress report. It stays
    // empty when the answer announces no usable length.
    total = wire::ContentLength(head.headers);
    if (sink->onHead && !sink->onHead(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// Delivers the head if that is still due, then the chunk, then the progress including that chunk.
// When the sink refuses, libcurl sees a write error; the stopped flag lets Stream tell this wish
// of the caller from a real failure.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->DeliverHead()) return CURL_WRITEFUNC_ERROR;
  if (t->sink->onData && !t->sink->onData(std::string_view(data, len))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += len;
  if (t->sink->onProgress) t->sink->onProgress(t->received, t->total);
  return len;
}

// Gets one header line per call. The head is not handed over at the blank line, because an interim
// answer ends with one too; the first body byte or the end of the transfer settles which answer is
// the final one.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->headersStarted = true;
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a proxy's CONNECT answer)
    // starts a fresh header table.
    t->head.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  // Covers the blank line that closes a header block as well as lines that are no header.
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->head.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

// Only counts what went out; the bytes themselves are not looked at or kept.
int OnDebug(CURL*, curl_infotype type, char*, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (type == CURLINFO_HEADER_OUT) t->headerOut = true;
  if (type == CURLINFO_DATA_OUT) t->bodyOut += size;
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) t->NoteWritten();
  return 0;
}

// Also called when a kept connection is reused. No new connect time is measured then, and without
// this flag the dial limit would run on against a connection that already stands.
int OnPrereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Returns an empty host for a URL libcurl cannot parse and leaves the port as the caller set it.
// Stream then skips the lookup and lets the transfer report the bad URL.
std::string HostOf(const std::string& url, long* port) {
  std::string host;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    curl_free(h);
    char* p = nullptr;
    // The flag yields the scheme's port when the URL names none, so an http URL gives 80 here.
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) *port = std::strtol(p, nullptr, 10);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return host;
}

// Each Stream call takes a handle of its own from the pool, so calls on different threads do not
// share one. What they do share, the DNS cache and TLS sessions, goes through share_ and its
// locks.
class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    CURL* probe = curl_easy_init();
    char* capath = nullptr;
    // Asks a throwaway handle for libcurl's built-in certificate directory. The text is copied
    // before the handle is freed, since the pointer is not ours.
    if (probe && curl_easy_getinfo(probe, CURLINFO_CAPATH, &capath) == CURLE_OK && capath) systemCaPath_ = capath;
    if (probe) curl_easy_cleanup(probe);
  }

  ~CurlTransport() override {
    // Idle handles are still attached to the share, and libcurl refuses to free a share that is in
    // use.
    idle_.clear();
    curl_share_cleanup(share_);
  }

  HttpOutcome Stream(const Token& token, const HttpRequest& request, const HttpSink& sink) override;

  void CloseIdle() override {
    // Declared before the lock, so it is destroyed after it: the mutex is free again by the time
    // connections are closed, which can take a while.
    std::vector<std::unique_ptr<Handle>> idle;
    std::lock_guard lock(poolMu_);
    idle.swap(idle_);
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // One mutex per kind of data, so a DNS lookup in the cache does not wait for a TLS session
    // update.
    static_cast<CurlTransport*>(user)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<CurlTransport*>(user)->locks_[data].unlock(); }

  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard lock(poolMu_);
      if (!idle_.empty()) {
        // Takes the handle released last, whose connections have been idle for the shortest time
        // and are the most likely to be still open.
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    // The half-built handle is freed by its own destructor.
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<Handle> h) {
    std::lock_guard lock(poolMu_);
    // With eight handles idle already, this one is not stored and is destroyed with its
    // connections.
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  std::string systemCaPath_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by poolMu_
};

// The code of a failed transfer; the detail is libcurl's own text.
std::string_view CodeOf(CURLcode result, long connectCode) {
  // Checked before the result, because libcurl has no result code of its own for a proxy that
  // rejects the credentials.
  if (connectCode == 407) return codes::kProxyAuthRejected;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return codes::kResolveFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return codes::kTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return codes::kTlsFailed;
    case CURLE_PARTIAL_FILE:
      return codes::kBodyIncomplete;
    case CURLE_COULDNT_CONNECT:
      return codes::kConnectFailed;
    default:
      return codes::kTransportFailed;
  }
}

HttpOutcome CurlTransport::Stream(const Token& token, const HttpRequest& request, const HttpSink& sink) {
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

  // While the kill switch holds, only this process may resolve names. A
  // request through the local proxy leaves the name to the proxy.
  curl_slist* resolve = nullptr;
  if (netx::FirewallActive() && !request.proxy) {
    long port = 443;
    std::string host = HostOf(request.url, &port);
    if (!host.empty() && !netx::IsIPLiteral(host)) {
      auto addrs = netx::CurrentResolver()->LookupHost(token, host);
      if (!addrs) return fail(codes::kResolveFailed, addrs.error().Text());
      std::string entry = "+" + host + ":" + std::to_string(port) + ":";
      for (size_t i = 0; i < addrs->size(); ++i) {
        if (i) entry += ',';
        entry += (*addrs)[i].find(':') != std::string::npos ? "[" + (*addrs)[i] + "]" : (*addrs)[i];
      }
      resolve = curl_slist_append(nullptr, entry.c_str());
    }
  }

  auto handle = Acquire();
  if (!handle) {
    curl_slist_free_all(resolve);
    return fail(codes::kTransportFailed, "cannot create an HTTP handle");
  }
  CURL* e = handle->easy;
  // Drops every option of the previous request, such as its proxy credentials or method, but keeps
  // the live connections and caches.
  curl_easy_reset(e);

  Transfer t;
  t.request = &request;
  t.sink = &sink;
  t.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for the small bodies we send.
  headers = curl_slist_append(headers, "Expect:");

  const std::string proxyUrl = request.proxy ? "http://127.0.0.1:" + std::to_string(request.proxy->port) : "";
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.httpsOnly ? "https" : "https,http");
  // A redirect is returned as the answer, so the caller decides whether to go on.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) {
    // Added to the system's trust, not instead of it.
    curl_easy_setopt(e, CURLOPT_CAINFO, request.caFile.c_str());
    if (!systemCaPath_.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, systemCaPath_.c_str());
  }
  if (request.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, request.proxy->user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, request.proxy->password.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    // Uses CONNECT for plain http URLs too, so the proxy passes bytes through instead of handling
    // the request itself.
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    // Our own calls pass the kill switch by their mark; probe traffic goes
    // to the local proxy and must not.
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, MarkOwnSocket);
    // An empty string, unlike leaving the option unset, also turns off proxies named in
    // environment variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  // Set in both cases to override a no_proxy variable, which could otherwise send a request meant
  // for the proxy out directly.
  curl_easy_setopt(e, CURLOPT_NOPROXY, request.proxy ? "" : "*");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(request.http2 ? CURL_HTTP_VERSION_2TLS
                                                                              : CURL_HTTP_VERSION_1_1));
  if (request.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!request.keepAlive) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((request.dialTimeout + kTlsAllowance).count()));
  // libcurl takes 0 as no limit at all, so a zero or negative value is raised to 1 ms and ends
  // almost at once.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds>(request.overallTimeout, milliseconds(1)).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // The debug hook is how libcurl tells what has gone out on the wire.
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t);
  // Without verbose mode libcurl never calls the debug hook, and the header timeout would have no
  // starting point.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl not to wait for a body, even if the answer announces a length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl quietly repeats a request when a reused connection turns out to be dead. A new
    // connection avoids that for requests that must not be sent twice.
    if (!request.replaySafe) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    // Must precede COPYPOSTFIELDS, which otherwise measures the body up to its first NUL. The copy
    // also lets the temporary empty string go out of scope.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // Changes only the verb; the body is still sent the way a POST sends it.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = handle->multi;
  curl_multi_add_handle(handle->multi, e);
  // The callback shares ownership of the waker and may run on another thread. If it fires before
  // the poll below begins, the wakeup is remembered and that poll returns at once.
  auto reg = token.OnCancel([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  const auto start = Clock::now();
  std::optional<Error> abort;  // a limit of ours or the caller's token
  CURLcode result = CURLE_OK;
  bool done = false;
  for (;;) {
    int running = 0;
    curl_multi_perform(handle->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(handle->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    // Checked before the limits, so a transfer that finished in this round counts even if it was
    // cancelled at the same moment.
    if (done || running == 0) break;
    auto now = Clock::now();
    if (token.Cancelled()) {
      abort = Error(codes::kCancelled, "cancelled").WithCause(token.Err());
      break;
    }
    if (!t.connected) {
      // Becomes nonzero when the TCP connection stands, while OnPrereq comes only after the
      // handshake. Without it a slow handshake would be charged to the dial limit.
      curl_off_t connectUs = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectUs);
      if (connectUs > 0) t.connected = true;
    }
    // libcurl's connect limit covers the TLS handshake too; the dial alone
    // gets the shorter limit.
    if (!t.connected && now - start > request.dialTimeout) {
      abort = Error(codes::kTimedOut, "connection timed out");
      break;
    }
    // Runs from the moment the request was written, so a slow upload does not use up the time
    // allowed for the answer.
    if (t.written && !t.headersStarted && now - t.writtenAt > request.responseHeaderTimeout) {
      abort = Error(codes::kTimedOut, "timed out waiting for the answer's headers");
      break;
    }
    // Longest sleep between two checks of the limits above; traffic or a cancelled token ends it
    // early.
    int waitMs = 200;
    curl_multi_poll(handle->multi, nullptr, 0, waitMs, nullptr);
  }
  {
    // After this block a late callback finds null. Without it, it could wake a multi handle
    // already freed or in use by another request.
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  reg.Reset();
  curl_multi_remove_handle(handle->multi, e);
  // An answer may begin before the whole body was counted as sent; the request is then reported as
  // written too.
  if (t.headersStarted) t.written = true;
  out.requestWritten = t.written;

  long connectCode = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  // Serves answers without a body, such as a 204. The sink can still refuse here, which sets
  // stopped although the transfer itself succeeded.
  if (done && result == CURLE_OK) t.DeliverHead();
  // The buffer belongs to this call's stack, while the handle may live on in the pool.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  // A handle whose transfer broke off may hold a connection in an unknown
  // state; it is not kept.
  if (done && (result == CURLE_OK || t.stopped)) Release(std::move(handle));

  if (abort) {
    out.response = std::unexpected(*abort);
    return out;
  }
  if (!done) return fail(codes::kTransportFailed, "transfer ended without a result");
  // Tested before the result, which holds a write error when the sink refused. The caller gets the
  // head as a normal response, with stopped set.
  if (t.stopped) {
    out.stopped = true;
    out.response = std::move(t.head);
    return out;
  }
  if (result == CURLE_OK) {
    out.response = std::move(t.head);
    return out;
  }
  // The buffer has the specific message when libcurl wrote one; otherwise the general text for the
  // code is used.
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
  std::string_view code = CodeOf(result, connectCode);
  if (code == codes::kProxyAuthRejected) return fail(code, "proxy rejected credentials");
  // Only for failures without a more precise code: a tunnel answered with 502 is reported as
  // refused by the proxy, while a timeout stays a timeout.
  if (code == codes::kTransportFailed && connectCode >= 300)
    return fail(code, "proxy refused the tunnel (http " + std::to_string(connectCode) + ")");
  return fail(code, detail);
}

}  // namespace

Result<std::shared_ptr<HttpTransport>> NewPlatformTransport() {
  return std::shared_ptr<HttpTransport>(std::make_shared<CurlTransport>());
}

}  // namespace qorv::api
