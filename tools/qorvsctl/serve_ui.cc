// serve-ui: a small HTTP/1.1 server on plain sockets. One thread per
// connection, every response closes its connection, and every read and write
// has a deadline. A request's head must arrive within a short deadline, and
// event streams (which stay open) have a pool of their own, so a few idle
// local sockets can neither hold the request slots nor starve the page of
// its stream.
//
// The parsing of request heads is in serve_ui_http.cc, fuzzed on its own.
// We keep this server rather than take a general HTTP library: it is a
// loopback tool with one page as client, and what matters here (the
// pre-authentication deadline, the separate stream pool, closing every
// connection) would have to be rebuilt around a library's own threading.
#include "qorvsctl/serve_ui.h"

#ifdef _WIN32

#include <cstdio>

namespace qorv::tools {

Result<std::unique_ptr<UiServer>> UiServer::Start(app::Service&, UiServerOptions) {
  return Fail("not_supported", "serve-ui runs on Linux only");
}

int ServeUi(app::Service&, std::span<const std::string>) {
  std::fputs("qorvsctl: serve-ui runs on Linux only\n", stderr);
  return 2;
}

}  // namespace qorv::tools

#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/envelope.h"
#include "app/service.h"
#include "base/crypto.h"
#include "base/json.h"
#include "embedded/dist.h"
#include "qorvsctl/serve_ui_http.h"

namespace qorv::tools {
namespace {

using Clock = std::chrono::steady_clock;

using http::kMaxBodyBytes;
using http::kMaxHeaderBytes;
using http::Lower;
using http::Request;

constexpr int kMaxConnections = 32;
constexpr int kMaxStreams = 8;
// Before a request has shown the token it gets this long for its whole head.
constexpr auto kHeadTimeout = std::chrono::seconds(2);
constexpr auto kBodyTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);
constexpr std::size_t kMaxArgumentDepth = 64;

// A connection is closed by the peer, by Stop (shutdown of its socket) or by
// a deadline; all three end its thread.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  // Reads what is available, waiting until the deadline. 0 bytes: closed or
  // timed out.
  std::size_t ReadSome(char* buf, std::size_t n, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return 0;
      if (r == 0) continue;
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

  bool WriteAll(std::string_view data) {
    const auto deadline = Clock::now() + kWriteTimeout;
    while (!data.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // True when the peer has closed its side (or sent something we never
  // expect on an event stream).
  bool PeerGone() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_;
};

enum class ReadStatus { kOk, kClosed, kTooLarge, kBad };

// The head, within the short deadline; the body is read only once the
// request is known to carry the token (ReadBody).
ReadStatus ReadHead(Socket& sock, Request& req, std::string& rest) {
  const auto deadline = Clock::now() + kHeadTimeout;
  std::string buf;
  std::size_t headerEnd = std::string::npos;
  char chunk[4096];
  while (headerEnd == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes + 4) return ReadStatus::kTooLarge;
    const std::size_t n = sock.ReadSome(chunk, sizeof chunk, deadline);
    if (n == 0) return ReadStatus::kClosed;
    buf.append(chunk, n);
    headerEnd = buf.find("\r\n\r\n");
  }
  switch (http::ParseHead(std::string_view(buf).substr(0, headerEnd), req)) {
    case http::ParseStatus::kOk: break;
    case http::ParseStatus::kTooLarge: return ReadStatus::kTooLarge;
    case http::ParseStatus::kBad: return ReadStatus::kBad;
  }
  rest = buf.substr(headerEnd + 4);
  return ReadStatus::kOk;
}

ReadStatus ReadBody(Socket& sock, Request& req, std::string rest) {
  const auto deadline = Clock::now() + kBodyTimeout;
  const std::size_t length = req.contentLength;
  req.body = std::move(rest);
  char chunk[4096];
  while (req.body.size() < length) {
    const std::size_t n = sock.ReadSome(chunk, std::min(sizeof chunk, length - req.body.size()), deadline);
    if (n == 0) return ReadStatus::kClosed;
    req.body.append(chunk, n);
  }
  if (req.body.size() > length) req.body.resize(length);
  return ReadStatus::kOk;
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string_view ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".webp", "image/webp"},               {".png", "image/png"},
      {".svg", "image/svg+xml"},             {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},              {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// Headers on every answer: no caching of an authenticated page, no framing by
// other sites, scripts only from here.
constexpr std::string_view kCommonHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; script-src 'self'; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'\r\n"
    "Connection: close\r\n";

std::string Response(int status, std::string_view type, std::string_view body, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  out += kCommonHeaders;
  out += extra;
  if (!type.empty()) {
    out += "Content-Type: ";
    out += type;
    out += "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string Plain(int status) { return Response(status, "text/plain; charset=utf-8", std::string(StatusText(status)) + "\n"); }

bool IsView(const json::Value& v) { return v.IsObject() && v.Find("signedIn") != nullptr; }

// One open event stream. The Service's listener only leaves the newest View
// here; the stream's own thread writes it, so a slow browser never holds up
// the thread that changed the state. Skipped intermediate Views are harmless:
// the page keeps the highest revision anyway.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> pending;  // guarded by mu
  bool closed = false;                 // guarded by mu
};

// Shared by the server and the Service's listener, which may outlive it.
class Hub {
 public:
  void Publish(const std::string& viewText) {
    std::lock_guard lock(mu_);
    for (auto& s : streams_) {
      std::lock_guard sl(s->mu);
      s->pending = viewText;
      s->cv.notify_all();
    }
  }
  void Add(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    streams_.push_back(s);
  }
  void Remove(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    std::erase(streams_, s);
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& s : streams_) {
      std::lock_guard sl(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void SetOverlay(json::Value overlay) {
    std::lock_guard lock(mu_);
    overlay_ = std::move(overlay);
  }
  json::Value Overlaid(json::Value view) {
    std::lock_guard lock(mu_);
    if (!overlay_.IsObject() || !IsView(view)) return view;
    for (const auto& [key, value] : overlay_.AsObject()) view.Set(key, value);
    return view;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;  // guarded by mu_
  json::Value overlay_;                           // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
};

class UiServerImpl final : public UiServer {
 public:
  UiServerImpl(app::Service& service, UiServerOptions options, int listenFd, std::uint16_t port, std::string token)
      : service_(service),
        testHooks_(options.testHooks),
        files_(options.files.begin(), options.files.end()),
        listenFd_(listenFd),
        port_(port),
        token_(std::move(token)),
        hub_(std::make_shared<Hub>()) {
    std::sort(files_.begin(), files_.end(), [](const UiFile& a, const UiFile& b) { return a.path < b.path; });
    hostNames_ = {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)};
  }

  ~UiServerImpl() override { Stop(); }

  Result<void> Begin() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("io_failed", std::strerror(errno));
    std::weak_ptr<Hub> weak = hub_;
    service_.OnChange([weak](const json::Value& view) {
      if (auto hub = weak.lock()) hub->Publish(hub->Overlaid(view).Dump());
    });
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return {};
  }

  std::uint16_t Port() const override { return port_; }
  const std::string& Token() const override { return token_; }
  std::string StartURL() const override { return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_; }

  void Stop() override {
    std::call_once(stopOnce_, [this] {
      stopping_ = true;
      if (wake_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
      }
      if (acceptThread_.joinable()) acceptThread_.join();
      hub_->CloseAll();
      std::list<Conn> conns;
      {
        std::lock_guard lock(connMu_);
        for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
        conns.splice(conns.end(), conns_);
      }
      for (auto& c : conns) {
        if (c.thread.joinable()) c.thread.join();
      }
      ::close(listenFd_);
      for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    });
  }

 private:
  struct Conn {
    int fd;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Counts a connection in the request pool until it ends or becomes an
  // event stream.
  class RequestSlot {
   public:
    explicit RequestSlot(std::atomic<int>& n) : n_(&n) {}
    ~RequestSlot() { Release(); }
    RequestSlot(const RequestSlot&) = delete;
    RequestSlot& operator=(const RequestSlot&) = delete;
    void Release() {
      if (n_) n_->fetch_sub(1);
      n_ = nullptr;
    }

   private:
    std::atomic<int>* n_;
  };

  void AcceptLoop() {
    while (!stopping_) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int r = ::poll(p, 2, 1000);
      if (r < 0 && errno != EINTR) break;
      ReapFinished();
      if (r <= 0 || stopping_ || (p[1].revents & POLLIN)) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      std::lock_guard lock(connMu_);
      if (stopping_ || requests_.load() >= kMaxConnections) {
        Socket s(fd);
        s.WriteAll(Plain(503));
        continue;
      }
      requests_.fetch_add(1);
      auto done = std::make_shared<std::atomic<bool>>(false);
      conns_.push_back(Conn{fd, {}, done});
      conns_.back().thread = std::thread([this, fd, done] {
        RequestSlot slot(requests_);
        Serve(fd, slot);
        slot.Release();
        done->store(true);
      });
    }
  }

  void ReapFinished() {
    std::list<Conn> finished;
    {
      std::lock_guard lock(connMu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->done->load()) {
          finished.splice(finished.end(), conns_, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) c.thread.join();
  }

  bool HostAllowed(const Request& req) const {
    auto it = req.headers.find("host");
    if (it == req.headers.end()) return false;
    const std::string host = Lower(it->second);
    return std::find(hostNames_.begin(), hostNames_.end(), host) != hostNames_.end();
  }

  bool TokenMatches(std::string_view candidate) const { return ConstantTimeEquals(candidate, token_); }

  // Only the header proves the token: a browser never adds it by itself, so
  // no other site or port can make the page's browser send it here.
  bool Authorised(const Request& req) const {
    auto it = req.headers.find("x-qorv-token");
    return it != req.headers.end() && TokenMatches(it->second);
  }

  // A state-changing request from a page must come from our own origin.
  bool OriginAllowed(const Request& req) const {
    auto it = req.headers.find("origin");
    if (it == req.headers.end()) return true;
    const std::string origin = Lower(it->second);
    return std::any_of(hostNames_.begin(), hostNames_.end(), [&](const std::string& h) { return origin == "http://" + h; });
  }

  void Serve(int fd, RequestSlot& slot) {
    Socket sock(fd);
    Request req;
    std::string rest;
    switch (ReadHead(sock, req, rest)) {
      case ReadStatus::kClosed: return;
      case ReadStatus::kTooLarge: sock.WriteAll(Plain(413)); return;
      case ReadStatus::kBad: sock.WriteAll(Plain(400)); return;
      case ReadStatus::kOk: break;
    }
    if (!HostAllowed(req)) {
      sock.WriteAll(Plain(421));
      return;
    }
    // The page's own files are the public embedded ones; the token (which
    // the page takes from the address's fragment) guards the bridge.
    if (req.path.starts_with("/api/")) {
      if (!Authorised(req)) {
        sock.WriteAll(Plain(403));
        return;
      }
      switch (ReadBody(sock, req, std::move(rest))) {
        case ReadStatus::kOk: break;
        case ReadStatus::kClosed: return;
        default: sock.WriteAll(Plain(400)); return;
      }
      if (req.path == "/api/call") return Call(sock, req);
      if (req.path == "/api/events") return Events(sock, req, slot);
      if (req.path.starts_with("/api/test/")) return TestHook(sock, req);
      sock.WriteAll(Plain(404));
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      sock.WriteAll(Plain(405));
      return;
    }
    const std::string_view rel = req.path == "/" ? std::string_view("index.html") : std::string_view(req.path).substr(1);
    auto it = std::lower_bound(files_.begin(), files_.end(), rel, [](const UiFile& f, std::string_view p) { return f.path < p; });
    if (it == files_.end() || it->path != rel) {
      sock.WriteAll(Plain(404));
      return;
    }
    std::string out = Response(200, ContentType(rel), req.method == "HEAD" ? std::string_view() : it->data);
    if (req.method == "HEAD") {
      // Same headers as the GET would have, without the body.
      const auto cl = out.find("Content-Length: ");
      out = out.substr(0, cl) + "Content-Length: " + std::to_string(it->data.size()) + "\r\n\r\n";
    }
    sock.WriteAll(out);
  }

  void Call(Socket& sock, const Request& req) {
    if (req.method != "POST") return void(sock.WriteAll(Plain(405)));
    if (!OriginAllowed(req)) return void(sock.WriteAll(Plain(403)));
    auto parsed = json::Parse(req.body, {.maxDepth = kMaxArgumentDepth});
    const json::Value* method = parsed && parsed->IsObject() ? parsed->Find("method") : nullptr;
    if (!method || !method->IsString()) {
      // Same shape as any refused command, so the page shows its usual text.
      return void(sock.WriteAll(
          Response(200, "application/json", R"({"error":{"error":"bad_request"}})")));
    }
    const json::Value* payload = parsed->Find("payload");
    if (!payload) payload = parsed->Find("args");
    const std::string args = payload ? payload->Dump() : std::string("null");
    json::Value envelope = app::Envelope(service_.Dispatch(qorv::Token(), method->AsString(), args));
    if (json::Value* result = envelope.Find("result"); result && IsView(*result)) {
      *result = hub_->Overlaid(std::move(*result));
    }
    sock.WriteAll(Response(200, "application/json", envelope.Dump()));
  }

  void Events(Socket& sock, const Request& req, RequestSlot& slot) {
    if (req.method != "GET") return void(sock.WriteAll(Plain(405)));
    if (streams_.fetch_add(1) >= kMaxStreams) {
      streams_.fetch_sub(1);
      return void(sock.WriteAll(Plain(503)));
    }
    // From here the connection counts in the stream pool, not the request one.
    slot.Release();
    struct StreamSlot {
      std::atomic<int>& n;
      ~StreamSlot() { n.fetch_sub(1); }
    } streamSlot{streams_};
    auto stream = std::make_shared<Stream>();
    hub_->Add(stream);
    // A page that connects after a change must not wait for the next one.
    // Written under the stream's lock (a Publish may run at the same time)
    // and only when no View was published since the stream was added.
    std::string first = hub_->Overlaid(service_.View()).Dump();
    {
      std::lock_guard lock(stream->mu);
      if (!stream->pending) stream->pending = std::move(first);
    }
    std::string head = "HTTP/1.1 200 OK\r\n";
    head += kCommonHeaders;
    head += "Content-Type: text/event-stream\r\n\r\n";
    bool ok = !hub_->Closed() && sock.WriteAll(head);
    auto lastWrite = Clock::now();
    while (ok) {
      std::optional<std::string> view;
      {
        std::unique_lock lock(stream->mu);
        stream->cv.wait_for(lock, std::chrono::seconds(1), [&] { return stream->closed || stream->pending.has_value(); });
        if (stream->closed) break;
        view.swap(stream->pending);
      }
      if (view) {
        ok = sock.WriteAll("event: state\ndata: " + *view + "\n\n");
        lastWrite = Clock::now();
      } else if (sock.PeerGone()) {
        break;
      } else if (Clock::now() - lastWrite > kStreamKeepAlive) {
        ok = sock.WriteAll(": keep-alive\n\n");
        lastWrite = Clock::now();
      }
    }
    hub_->Remove(stream);
  }

  void TestHook(Socket& sock, const Request& req) {
    if (!testHooks_) return void(sock.WriteAll(Plain(404)));
    if (req.method != "POST") return void(sock.WriteAll(Plain(405)));
    auto body = json::Parse(req.body, {.maxDepth = kMaxArgumentDepth});
    if (!body || !body->IsObject()) return void(sock.WriteAll(Plain(400)));
    if (req.path == "/api/test/overlay") {
      hub_->SetOverlay(std::move(*body));
      service_.changed();
    } else if (req.path == "/api/test/push") {
      hub_->Publish(body->Dump());
    } else {
      return void(sock.WriteAll(Plain(404)));
    }
    sock.WriteAll(Response(200, "application/json", "{}"));
  }

  app::Service& service_;
  const bool testHooks_;
  std::vector<UiFile> files_;
  const int listenFd_;
  const std::uint16_t port_;
  const std::string token_;
  std::vector<std::string> hostNames_;
  std::shared_ptr<Hub> hub_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex connMu_;
  std::list<Conn> conns_;  // guarded by connMu_
  std::atomic<int> requests_{0};
  std::atomic<int> streams_{0};
  std::once_flag stopOnce_;
};

std::atomic<bool> gStop{false};
void OnStopSignal(int) { gStop = true; }

}  // namespace

Result<std::unique_ptr<UiServer>> UiServer::Start(app::Service& service, UiServerOptions options) {
  std::string token = options.token;
  if (token.empty()) {
    auto bytes = RandomBytes(24);
    if (!bytes) return std::unexpected(bytes.error());
    token = HexLower(*bytes);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("listen_failed", std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return Fail("listen_failed", "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto server = std::make_unique<UiServerImpl>(service, options, fd, ntohs(addr.sin_port), std::move(token));
  if (auto r = server->Begin(); !r) return std::unexpected(r.error());
  return std::unique_ptr<UiServer>(std::move(server));
}

int ServeUi(app::Service& service, std::span<const std::string> args) {
  UiServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      char* end = nullptr;
      const unsigned long p = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || p > 65535) {
        std::fprintf(stderr, "qorvsctl serve-ui: bad port %s\n", v.c_str());
        return 2;
      }
      options.port = static_cast<std::uint16_t>(p);
    } else if (args[i] == "--test-hooks") {
      options.testHooks = true;
    } else {
      std::fputs("usage: qorvsctl [options] serve-ui [--port P] [--test-hooks]\n", stderr);
      return 2;
    }
  }
  std::vector<UiFile> files;
  for (const auto& f : embedded::dist()) files.push_back({f.path, f.data});
  options.files = files;
  auto server = UiServer::Start(service, std::move(options));
  if (!server) {
    std::fprintf(stderr, "qorvsctl serve-ui: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  service.Start();
  if ((*server)->Port() != 0) {
    std::printf("%s\n", (*server)->StartURL().c_str());
    std::fflush(stdout);
  }
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*server)->Stop();
  return 0;
}

}  // namespace qorv::tools

#endif
