/*
 * Answers a small set of HTTPS paths on loopback with made-up bytes, some of them wrong on purpose
 * so that a client's checks can be tried. Construction makes a key and certificate, listens, then
 * starts one thread that accepts connections and gives each a worker, which reads requests in turn
 * and answers them from path, query and body. The mutex guards the list of served paths, the open
 * sockets and the worker handles. Stopping sets the flag first, joins the acceptor, then shuts the
 * open sockets and joins the workers.
 */
#include "probe_double/probe_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

namespace qorv::probe_double {
namespace {

constexpr std::size_t kMaxHead = 16384;
constexpr std::size_t kMaxBody = 1 << 20;
// Each answer is built whole in memory, so this also bounds what one request can allocate.
constexpr std::int64_t kMaxAnswer = 64 << 20;

std::string Hex(const unsigned char* p, std::size_t n, bool upper = false) {
  static const char* lower = "0123456789abcdef";
  static const char* capital = "0123456789ABCDEF";
  const char* digits = upper ? capital : lower;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes, bool upper = false) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return Hex(d, sizeof d, upper);
}

// Deterministic filler: the same n always gives the same bytes.
std::string Filler(std::int64_t n, char salt = 0) {
  std::string out(static_cast<std::size_t>(n), '\0');
  // The i * 131 term repeats every 256 bytes; adding i >> 8 makes neighbouring blocks differ. With
  // salt 0 the bytes start 0, 131, 6, and byte 256 is 1. A salt of 1 moves every byte by one,
  // which changes the digest for any n above 0.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + (i >> 8) + salt) & 0xff);
  return out;
}

// Returns -1 for a missing key and for a value that is not plain digits, so callers need a single
// n < 0 test. The first part with the key and an "=" decides; later duplicates are not read.
std::int64_t QueryNumber(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return -1;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.substr(0, part.find('=')) != key || part.find('=') == std::string_view::npos) continue;
    std::string_view v = part.substr(part.find('=') + 1);
    // Twelve digits at most keep n below 10^12, so the multiplication below cannot overflow.
    if (v.empty() || v.size() > 12) return -1;
    std::int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return -1;
}

}  // namespace

// Owns the TLS context that every worker uses. The server's destructor joins the workers before
// this member is destroyed, so no connection outlives it.
struct Server::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
  bool Make(const std::string& certPath, std::string& error) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
      // The field counts from zero: 2 means X.509 version 3, which extensions require.
      X509_set_version(cert, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
      // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it.
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
      X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
      X509_set_pubkey(cert, key);
      X509_NAME* name = X509_get_subject_name(cert);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("probe double"),
                                 -1, -1, 0);
      // Issuer equals subject, and the CA constraint below lets a client load the written file as
      // its own trust root.
      X509_set_issuer_name(cert, name);
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
      const std::pair<int, const char*> exts[] = {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                                  {NID_basic_constraints, "critical,CA:TRUE"},
                                                  {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                                  {NID_ext_key_usage, "serverAuth"}};
      for (const auto& [nid, value] : exts) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
        ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
        if (ext) X509_EXTENSION_free(ext);
      }
      // Signing comes last because the signature covers all the fields and extensions set above.
      // The call returns the signature's length, hence the test for > 0.
      ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
      ctx = SSL_CTX_new(TLS_server_method());
      ok = ctx != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    }
    if (ok) {
      FILE* f = std::fopen(certPath.c_str(), "w");
      ok = f != nullptr && PEM_write_X509(f, cert) == 1;
      // fclose flushes, so a full disk may show only here. It stands left of && so that the file
      // is closed even after a failed write.
      if (f) ok = std::fclose(f) == 0 && ok;
      if (!ok) error = "cannot write the certificate";
    } else {
      error = "cannot make the certificate";
    }
    // The context holds its own references to both, so these are released on success and failure
    // alike.
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
    return ok;
  }
};

Server::Server(std::uint16_t port, const std::string& certPath) : tls_(std::make_unique<Tls>()) {
  if (!tls_->Make(certPath, error_)) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The message is built before close, which could change errno.
    error_ = std::string("cannot listen: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  // Set only once listening has succeeded, since Ok() reads it, and before the thread that uses it
  // starts. The port comes from getsockname, so a request for port 0 reports the real one.
  listenFd_ = fd;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // Only the first call does the work, so the destructor can follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  // After this join no worker can be added, so the swap below takes them all.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
    // stopping_ was set before the lock was taken, so a "slow" request either sees it in its
    // predicate or is already waiting and gets this wake-up.
    cv_.notify_all();
  }
  // Joined without the lock, because each worker needs it to leave Serve.
  for (auto& t : workers) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

int Server::Count(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(served_.begin(), served_.end(),
                                        [&](const std::string& p) { return p.rfind(prefix, 0) == 0; }));
}

void Server::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Registered under the same lock that Serve takes to remove it, so removal cannot come first.
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  auto writeAll = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  std::string buffer;
  auto readMore = [&] {
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };

  // The handshake runs in the worker, so a slow client does not hold up accepting others.
  bool alive = SSL_accept(ssl) == 1;
  while (alive && !stopping_) {
    std::size_t end;
    // Searches before reading, because the previous read may already have brought in this
    // request's head.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !readMore()) {
        alive = false;
        break;
      }
    }
    if (!alive) break;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::map<std::string, std::string> headers;
    const std::size_t firstEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, firstEnd);
    // pos stands on the line break before a header, so the line starts at pos + 2. Names are
    // lowercased for lookup, and a repeated header keeps its last value.
    for (std::size_t pos = firstEnd; pos != std::string::npos && pos < head.size();) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        headers[k] = line.substr(v);
      }
      pos = next;
    }
    const std::size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) break;
    const std::string method = requestLine.substr(0, sp1);
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    std::size_t bodyLen = 0;
    if (auto it = headers.find("content-length"); it != headers.end()) {
      bodyLen = static_cast<std::size_t>(std::strtoull(it->second.c_str(), nullptr, 10));
    }
    if (bodyLen > kMaxBody) break;
    while (buffer.size() < bodyLen) {
      if (!readMore()) {
        alive = false;
        break;
      }
    }
    if (!alive) break;
    const std::string body = buffer.substr(0, bodyLen);
    // Bytes past the body stay in the buffer as the start of the next request.
    buffer.erase(0, bodyLen);
    {
      std::lock_guard lock(mu_);
      // Recorded before any answer is sent, so a client that has its answer finds the request in
      // Count, 404s included.
      served_.push_back(path);
    }

    std::string status = "200 OK";
    std::string extra;
    std::string payload;
    std::int64_t announce = -1;  // Content-Length when it differs from the payload
    bool closeHalf = false;
    if (path.rfind("/probe/", 0) == 0 && method == "POST") {
      const std::string mode = path.substr(7);
      const std::int64_t n = QueryNumber(target, "download_bytes");
      if (mode == "slow") {
        std::unique_lock lock(mu_);
        // Waiting releases the mutex, so other connections go on. Afterwards the request gets the
        // ordinary answer.
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_.load(); });
      }
      // These two modes come before the checks on query and body, so they answer even a malformed
      // probe.
      if (mode == "busy") {
        status = "429 Too Many Requests";
      } else if (mode == "down") {
        status = "503 Service Unavailable";
      } else if (n < 0 || n > kMaxAnswer || body.size() != 16384) {
        status = "400 Bad Request";
      } else {
        // "long" sends n + 1 bytes and announces that length, while the digest covers just the
        // first n.
        payload = Filler(mode == "long" ? n + 1 : n);
        std::string digest = Sha256Hex(Filler(n));
        if (mode == "wrong-digest") digest = Sha256Hex(Filler(n, 1));
        if (mode == "upper-digest") digest = Sha256Hex(Filler(n), true);
        std::string nonce = headers["x-qorvs-probe-nonce"];
        if (mode == "bad-echo") nonce = "00000000-0000-4000-8000-000000000000";
        extra += "X-Qorvs-Probe-Nonce: " + nonce + "\r\n";
        extra += "X-Qorvs-Upload-Sha256: " + Sha256Hex(body) + "\r\n";
        extra += "X-Qorvs-Download-Sha256: " + digest + "\r\n";
        if (mode == "gzip") extra += "Content-Encoding: gzip\r\n";
        if (mode == "short") {
          // For n = 1000 the header says 1000, 500 bytes follow, and the connection closes.
          announce = n;
          payload.resize(static_cast<std::size_t>(n / 2));
          closeHalf = true;
        }
      }
    } else if (path == "/speed" && method == "GET") {
      const std::int64_t n = QueryNumber(target, "bytes");
      if (n < 0 || n > kMaxAnswer) {
        status = "400 Bad Request";
      } else {
        payload = Filler(n);
      }
    } else if (path.rfind("/blocked/", 0) == 0 && method == "GET") {
      const std::string what = path.substr(9);
      // Wraps the path segment as a query to reuse the parser: "/blocked/1500" becomes "?n=1500"
      // and yields 1500.
      const std::int64_t n = QueryNumber("?n=" + what, "n");
      if (what == "redirect") {
        status = "301 Moved Permanently";
        extra += "Location: https://127.0.0.1/\r\n";
      } else if (n < 0 || n > kMaxAnswer) {
        status = "400 Bad Request";
      } else {
        payload = std::string(static_cast<std::size_t>(n), 'x');
      }
    } else {
      status = "404 Not Found";
    }
    const bool closeAfter = closeHalf || headers["connection"] == "close";
    std::string response = "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " +
                           std::to_string(announce >= 0 ? announce : static_cast<std::int64_t>(payload.size())) +
                           "\r\n" + (closeAfter ? "Connection: close\r\n" : "") + "\r\n";
    if (method != "HEAD") response += payload;
    if (!writeAll(response) || closeAfter) break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  // Removal and close share one lock, so Stop never shuts down a descriptor number the system has
  // since given to something else.
  std::lock_guard lock(mu_);
  open_.remove(fd);
  ::close(fd);
}

}  // namespace qorv::probe_double
