// TLS client over any Stream: the bytes go out through the inner stream
// (plain TCP, a fragmenting freedom, another proxy), never through a socket
// OpenSSL owns. A BIO of our own lets OpenSSL read records straight out of the
// stream's receive buffer and write them straight into its send buffer, so a
// record is copied once on each side instead of through memory BIOs.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/crypto/aead.h"
#include "core/transport/tls_records.h"
#include "core/transport/transport.h"

namespace qorv::core {

// Sessions the servers handed us, kept in memory only, so the next
// connection to the same server resumes: no certificate chain to send and
// verify, about a millisecond less per connection here. A TLS 1.3 session is
// used once, as a ticket shown twice would let an observer link the
// connections; servers give new ones on every connection.
class SessionStore {
 public:
  ~SessionStore() {
    for (auto& [key, list] : sessions_)
      for (SSL_SESSION* s : list) SSL_SESSION_free(s);
  }
  // Takes over the reference.
  void Keep(const std::string& key, SSL_SESSION* s) {
    std::lock_guard lock(mutex_);
    if (!sessions_.contains(key) && sessions_.size() >= kMaxServers) {
      for (SSL_SESSION* old : sessions_.begin()->second) SSL_SESSION_free(old);
      sessions_.erase(sessions_.begin());
    }
    auto& list = sessions_[key];
    list.push_back(s);
    if (list.size() > kPerServer) {
      SSL_SESSION_free(list.front());
      list.pop_front();
    }
  }
  // The newest session still within its lifetime, or nullptr; the caller
  // owns the reference.
  SSL_SESSION* Take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION* found = nullptr;
    auto now = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    while (!it->second.empty() && !found) {
      SSL_SESSION* s = it->second.back();
      if (SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= now) {
        it->second.pop_back();
        SSL_SESSION_free(s);
      } else if (SSL_SESSION_get_protocol_version(s) < TLS1_3_VERSION) {
        // TLS 1.2 servers seldom renew a resumed session, and its tickets
        // were never meant for one use; it stays for the next connection,
        // and the connection gets a copy that its end cannot spoil.
        found = SSL_SESSION_dup(s);
        if (!found) break;
      } else {
        it->second.pop_back();
        found = s;
      }
    }
    if (it->second.empty()) sessions_.erase(it);
    return found;
  }

 private:
  static constexpr std::size_t kPerServer = 4;
  static constexpr std::size_t kMaxServers = 64;
  std::mutex mutex_;
  std::map<std::string, std::deque<SSL_SESSION*>> sessions_;
};

// Certificate chains that passed verification, keyed by the name checked
// and the exact certificates the server sent. A server that does not resume
// sessions sends the same chain on every connection, and verifying it again
// (issuer lookup, signature, name, every extension) is about a tenth of a
// millisecond of each handshake here. The server still proves it holds the
// key on every handshake; only the verdict on the chain is kept, and never
// past the earliest expiry in the chain or beyond a few minutes.
class VerifiedChains {
 public:
  using Clock = std::chrono::system_clock;
  bool Contains(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = chains_.find(key);
    if (it == chains_.end()) return false;
    auto now = Clock::now();
    // A clock set back past the verification is not trusted either.
    if (now >= it->second.until || now < it->second.verified) {
      chains_.erase(it);
      return false;
    }
    return true;
  }
  void Keep(std::string key, Clock::time_point until) {
    auto now = Clock::now();
    until = std::min(until, now + kKeep);
    if (until <= now) return;
    std::lock_guard lock(mutex_);
    // A client talks to a handful of servers; the bound only guards memory.
    if (chains_.size() >= kMaxChains) chains_.clear();
    chains_[std::move(key)] = Entry{now, until};
  }
  std::uint64_t FullChecks() const { return fullChecks_.load(std::memory_order_relaxed); }
  void CountFullCheck() { fullChecks_.fetch_add(1, std::memory_order_relaxed); }

 private:
  static constexpr auto kKeep = std::chrono::minutes(5);
  static constexpr std::size_t kMaxChains = 64;
  struct Entry {
    Clock::time_point verified, until;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> chains_;
  std::atomic<std::uint64_t> fullChecks_{0};
};

// A connection's ClientHello, made before the connection exists. Building
// one (a new SSL, an X25519 key pair, the extensions) costs about 80 µs of
// CPU here; made when an earlier connection to the server ends, that is
// taken off the time between a new connection's connect and its first
// bytes, and spent when nothing waits on it. Each is sent once, by one
// connection; its random and key share are fresh; a session it offers was
// taken out of the store for it alone.
struct ReadyHello {
  SSL* ssl = nullptr;
  std::string key;  // the name checked and the address dialled, as sessions are kept
  std::vector<char> bytes;
  std::chrono::steady_clock::time_point made;
};

struct TlsContext {
  SSL_CTX* ctx = nullptr;
  TlsSettings settings;
  SessionStore sessions;
  VerifiedChains verified;
  std::mutex helloMutex;
  std::optional<ReadyHello> hello;  // at most one, for the server last dialled
  std::atomic<std::uint64_t> hellosUsed{0};
  ~TlsContext() {
    if (hello) SSL_free(hello->ssl);
    SSL_CTX_free(ctx);
  }
};

namespace {

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "protocol error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

class TlsStream;

// Reads from and writes to the TlsStream set as the BIO's data.
BIO_METHOD* StreamBioMethod();
void WatchServerMessages(int write, int version, int contentType, const void* buf, std::size_t len, SSL* ssl,
                         void* arg);

// Records OpenSSL took since the handshake, while our reader waits to
// start (OpenSSL asks for a header, then exactly its body).
struct TakeOver {
  Tls13Suite suite{};
  std::uint64_t records = 0;
  unsigned char header[5]{};
  std::size_t headerHave = 0, bodyLeft = 0;
  bool keyUpdated = false;
  bool AtBoundary() const { return headerHave == 0; }
  void Count(const char* p, std::size_t n) {
    while (n > 0) {
      if (headerHave < sizeof header) {
        std::size_t k = std::min(sizeof header - headerHave, n);
        std::memcpy(header + headerHave, p, k);
        headerHave += k;
        p += k;
        n -= k;
        if (headerHave < sizeof header) break;
        bodyLeft = std::size_t{header[3]} << 8 | header[4];
      } else {
        std::size_t k = std::min(bodyLeft, n);
        bodyLeft -= k;
        p += k;
        n -= k;
      }
      if (bodyLeft == 0) {
        ++records;
        headerHave = 0;
      }
    }
  }
};

class TlsStream final : public Stream {
 public:
  // hello: a ClientHello `ssl` already made, sent first.
  TlsStream(std::shared_ptr<TlsContext> ctx, SSL* ssl, StreamPtr inner, std::vector<char> hello = {})
      : ctx_(std::move(ctx)),
        ssl_(ssl),
        inner_(std::move(inner)),
        gate_(inner_->Executor()),
        in_(kInBuffer, kMaxInBuffer),
        pendingOut_(std::move(hello)) {
    BIO* bio = BIO_new(StreamBioMethod());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);  // the SSL owns the one BIO for both directions
    SSL_set_app_data(ssl_, this);
    // Record by record during the handshake, so that when it ends OpenSSL
    // holds nothing of the server's that we have not seen it take: that is
    // where our own reading of records can start.
    SSL_set_read_ahead(ssl_, 0);
    gate_.expires_at(asio::steady_timer::time_point::max());
  }
  ~TlsStream() override {
    // The connection is over: the next one's ClientHello is made now, when
    // it delays nothing, rather than once the next one has connected.
    if (established_) MakeNextHello();
    SSL_free(ssl_);
    OPENSSL_cleanse(serverSecret_.data(), serverSecret_.size());
  }

  // OpenSSL's key log hands over the server's application traffic secret,
  // which our own record reader needs; it stays in memory and is wiped once
  // the reader has derived its key.
  void KeyLogLine(std::string_view line) {
    constexpr std::string_view label = "SERVER_TRAFFIC_SECRET_0 ";
    if (!line.starts_with(label)) return;
    auto sp = line.rfind(' ');
    std::string_view hex = line.substr(sp + 1);
    if (hex.size() % 2 != 0 || hex.size() > 2 * EVP_MAX_MD_SIZE) return;
    std::string secret;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[i]));
      int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[i + 1]));
      if (hi < 0 || lo < 0) {
        OPENSSL_cleanse(secret.data(), secret.size());
        return;
      }
      secret.push_back(static_cast<char>(hi << 4 | lo));
    }
    OPENSSL_cleanse(serverSecret_.data(), serverSecret_.size());
    serverSecret_ = std::move(secret);
  }

  bool OwnRecords() const { return reader_ != nullptr; }
  bool Resumed() const { return SSL_session_reused(ssl_) == 1; }
  void SetDial(std::string name, std::string sessionKey) {
    name_ = std::move(name);
    sessionKey_ = std::move(sessionKey);
  }
  void KeepSession(SSL_SESSION* s) { ctx_->sessions.Keep(sessionKey_, s); }
  // A key update OpenSSL took before our reader started makes the logged
  // secret stale; the connection then stays with OpenSSL.
  void SawServerKeyUpdate() {
    if (takeOver_) takeOver_->keyUpdated = true;
  }

  // BIO side: hands OpenSSL what the inner stream delivered. Once our own
  // reader has taken over, OpenSSL gets nothing: a record it took would be
  // lost to the reader's sequence.
  int BioRead(char* out, int len) {
    if (reader_) return -1;
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), in_.Size());
    if (n == 0) return -1;
    std::memcpy(out, in_.View().data(), n);
    in_.Consume(n);
    if (takeOver_) takeOver_->Count(out, n);
    return static_cast<int>(n);
  }
  // BIO side: collects records until Flush sends them.
  int BioWrite(const char* data, int len) {
    pendingOut_.insert(pendingOut_.end(), data, data + len);
    return len;
  }
  std::size_t BioReadable() const { return in_.Size(); }
  std::size_t BioPendingOut() const { return pendingOut_.size(); }

  asio::any_io_executor Executor() override { return inner_->Executor(); }

  awaitable<Result<void>> Handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      std::error_code ec;
      if (r == 1) {
        // Our Finished stays in pendingOut_: the first write sends it with
        // the first data in one segment, and the first read sends it before
        // waiting. The server gets both at once instead of waking twice.
        auto pinned = CheckPin();
        if (pinned) {
          established_ = true;
          PrepareTakeOver();
        }
        co_return pinned;
      }
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ) {
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK)
          co_return Fail(codes::kTlsFailed, std::string("tls handshake: certificate rejected: ") +
                                           X509_verify_cert_error_string(v));
        co_return Fail(codes::kTlsFailed, "tls handshake: " + OpenSslError());
      }
      co_await Flush(ec);
      if (!ec) co_await Fill(ec);
      if (ec) co_return Fail(codes::kTlsFailed, "tls handshake: " + ec.message());
    }
  }

  // Opens every record already buffered that fits, so a download moves in
  // buffer-sized pieces rather than one 16 KiB record per write.
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    if (reader_) co_return co_await ReadOwn(buf, ec);
    std::size_t total = 0;
    // Successful reads add nothing to the error queue, so it is cleared once
    // per wait rather than once per record.
    bool clear = true;
    for (;;) {
      if (clear) ERR_clear_error();
      clear = false;
      int n = SSL_read(ssl_, buf.data() + total, static_cast<int>(std::min<std::size_t>(buf.size() - total, 1 << 30)));
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        // Data comes after the tickets, so OpenSSL has kept them by now.
        if (takeOver_ && TryTakeOver()) break;
        if (total == buf.size()) break;
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (total > 0) break;  // the end or an error shows on the next call
      if (err == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (err != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        ec = std::make_error_code(std::errc::protocol_error);
        co_return 0;
      }
      // Post-handshake messages (a key update) may want an answer.
      if (!pendingOut_.empty() && !flushing_) {
        co_await Flush(ec);
        if (ec) co_return 0;
      }
      co_await Fill(ec);
      if (ec) co_return 0;
      clear = true;
    }
    ec = {};
    co_return total;
  }

  awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) override {
    ec = {};
    if (buf.empty()) co_return;
    ERR_clear_error();
    int n = SSL_write(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) {
      ERR_clear_error();
      ec = std::make_error_code(std::errc::protocol_error);
      co_return;
    }
    co_await Flush(ec);
  }

  void ShutdownWrite() override { inner_->ShutdownWrite(); }

  // TLS 1.3 with one of its AEAD suites: we open the server's records
  // ourselves, but only once OpenSSL has read the session tickets that come
  // first, so that the next connection can resume. Until then OpenSSL reads
  // record by record and we count the records it takes: the first one we
  // open is the next in sequence. Anything else (TLS 1.2, a secret we did
  // not get) stays with OpenSSL, which then reads ahead.
  void PrepareTakeOver() {
    std::optional<Tls13Suite> suite;
    if (SSL_version(ssl_) == TLS1_3_VERSION) {
      switch (SSL_CIPHER_get_id(SSL_get_current_cipher(ssl_)) & 0xffff) {
        case 0x1301: suite = Tls13Suite::kAes128GcmSha256; break;
        case 0x1302: suite = Tls13Suite::kAes256GcmSha384; break;
        case 0x1303: suite = Tls13Suite::kChacha20Poly1305Sha256; break;
        default: break;
      }
    }
    if (suite && !serverSecret_.empty() && SSL_has_pending(ssl_) == 0) {
      takeOver_.emplace();
      takeOver_->suite = *suite;
      SSL_set_msg_callback(ssl_, WatchServerMessages);
      return;
    }
    GiveUpTakeOver();
  }

  // At a record boundary with nothing held in OpenSSL, our reader starts.
  bool TryTakeOver() {
    if (takeOver_->keyUpdated) {
      GiveUpTakeOver();
      return false;
    }
    if (!takeOver_->AtBoundary() || SSL_has_pending(ssl_) != 0) return false;
    auto reader = std::make_unique<TlsRecordReader>(takeOver_->suite, serverSecret_, takeOver_->records);
    if (!reader->Failure().empty()) {
      GiveUpTakeOver();
      return false;
    }
    reader_ = std::move(reader);
    EndTakeOverWindow();
    return true;
  }

  void GiveUpTakeOver() {
    EndTakeOverWindow();
    SSL_set_read_ahead(ssl_, 1);
  }

  // Either way the count, the message watch and the secret are done with.
  void EndTakeOverWindow() {
    takeOver_.reset();
    SSL_set_msg_callback(ssl_, nullptr);
    OPENSSL_cleanse(serverSecret_.data(), serverSecret_.size());
    serverSecret_.clear();
  }

  // Queues making the next connection's ClientHello to this server.
  void MakeNextHello();

  void Close() override {
    closed_ = true;
    inner_->Close();
    gate_.cancel();
  }

 private:
  // Moves everything OpenSSL produced to the inner stream in one write; a
  // second writer waits so that records never interleave.
  awaitable<void> Flush(std::error_code& ec) {
    while (flushing_) {
      co_await gate_.async_wait(kUse);
      if (closed_) {
        ec = asio::error::operation_aborted;
        co_return;
      }
    }
    flushing_ = true;
    ec = {};
    // Records added while a write is under way wait in pendingOut_; the
    // buffer being written is never touched.
    while (!pendingOut_.empty()) {
      std::swap(out_, pendingOut_);
      pendingOut_.clear();
      co_await inner_->WriteAll(out_, ec);
      out_.clear();
      if (ec) break;
    }
    flushing_ = false;
    gate_.cancel();
    gate_.expires_at(asio::steady_timer::time_point::max());
  }

  awaitable<std::size_t> ReadOwn(std::span<char> buf, std::error_code& ec) {
    ec = {};
    if (buf.empty()) co_return 0;
    for (;;) {
      std::size_t used = 0;
      std::size_t n = reader_->Read(in_.View(), used, buf, ec);
      in_.Consume(used);
      if (reader_->TakeUpdateRequest()) {
        // The server moved to a new key and wants us to do the same before
        // we send more; OpenSSL sends the update and switches its key.
        ERR_clear_error();
        if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) {
          ERR_clear_error();
          ec = std::make_error_code(std::errc::protocol_error);
          co_return 0;
        }
        if (!pendingOut_.empty() && !flushing_) {
          std::error_code fe;
          co_await Flush(fe);
          if (fe && !ec && n == 0) ec = fe;
        }
      }
      if (n > 0 || ec) co_return n;
      if (reader_->Closed()) {
        ec = asio::error::eof;
        co_return 0;
      }
      co_await Fill(ec);
      if (ec) co_return 0;
    }
  }

  awaitable<void> Fill(std::error_code& ec) { co_await in_.Fill(*inner_, TlsRecordReader::kMaxRecord, ec); }

  Result<void> CheckPin() {
    const auto& pins = ctx_->settings.pinnedSha256;
    if (pins.empty()) return {};
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return Fail(codes::kTlsFailed, "tls handshake: the server sent no certificate");
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0) return Fail(codes::kTlsFailed, "tls handshake: unreadable server certificate");
    std::string digest = crypto::Sha256(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    for (const auto& p : pins)
      if (p == digest) return {};
    return Fail(codes::kTlsFailed, "tls handshake: the server certificate matches no pinned digest");
  }

  std::shared_ptr<TlsContext> ctx_;
  // Room for two full records at first; a read that fills the buffer doubles
  // it, so a download soon reads many records per system call.
  static constexpr std::size_t kInBuffer = 1 << 15;
  static constexpr std::size_t kMaxInBuffer = 1 << 18;

  SSL* ssl_;
  StreamPtr inner_;
  asio::steady_timer gate_;
  ReceiveBuffer in_;
  std::vector<char> out_, pendingOut_;
  std::string serverSecret_;
  std::string name_, sessionKey_;
  bool established_ = false;
  std::optional<TakeOver> takeOver_;
  std::unique_ptr<TlsRecordReader> reader_;
  bool flushing_ = false;
  bool closed_ = false;
};

TlsStream* StreamOf(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }

int StreamBioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  int n = StreamOf(b)->BioRead(out, len);
  if (n < 0) BIO_set_retry_read(b);
  return n;
}

int StreamBioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  return StreamOf(b)->BioWrite(data, len);
}

long StreamBioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(StreamOf(b)->BioReadable());
    case BIO_CTRL_WPENDING: return static_cast<long>(StreamOf(b)->BioPendingOut());
    default: return 0;
  }
}

void KeyLog(const SSL* ssl, const char* line) {
  if (auto* s = static_cast<TlsStream*>(SSL_get_app_data(ssl))) s->KeyLogLine(line);
}

// A copy is kept: OpenSSL marks the connection's own session unusable when
// the connection ends without close_notify, which is how proxied
// connections usually end, though the server's ticket stays good.
int NewSession(SSL* ssl, SSL_SESSION* session) {
  auto* s = static_cast<TlsStream*>(SSL_get_app_data(ssl));
  if (!s || SSL_SESSION_is_resumable(session) != 1) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) s->KeepSession(copy);
  return 0;
}

// What a verified chain is remembered by: the name it is checked for (as
// OpenSSL holds it for this verification) and every certificate the server
// sent, in order.
std::string ChainKey(X509_STORE_CTX* store) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  std::string bytes;
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) {
    bytes = std::string("dns:") + host;
  } else if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    bytes = std::string("ip:") + ip;
    OPENSSL_free(ip);
  }
  bytes.push_back('\0');
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    unsigned char* der = nullptr;
    int len = i2d_X509(sk_X509_value(sent, i), &der);
    if (len <= 0) return {};
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((len >> shift) & 0xff));
    bytes.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  return crypto::Sha256(bytes);
}

// The earliest end of validity along the verified chain, anchor included.
std::optional<std::chrono::system_clock::time_point> ChainExpiry(STACK_OF(X509) * chain) {
  if (!chain || sk_X509_num(chain) == 0) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  std::optional<std::chrono::system_clock::time_point> earliest;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    int days = 0, secs = 0;  // from now to the end; negative once past it
    if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(sk_X509_value(chain, i))) != 1) return std::nullopt;
    auto t = now + std::chrono::seconds(std::int64_t{days} * 86400 + secs);
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

// Verifies the chain the server sent, unless the same chain passed for the
// same name a short while ago.
int VerifyChain(X509_STORE_CTX* store, void* arg) {
  auto* ctx = static_cast<TlsContext*>(arg);
  std::string key = ChainKey(store);
  if (!key.empty() && ctx->verified.Contains(key)) return 1;
  ctx->verified.CountFullCheck();
  int ok = X509_verify_cert(store);
  if (ok == 1 && !key.empty())
    if (auto until = ChainExpiry(X509_STORE_CTX_get0_chain(store))) ctx->verified.Keep(std::move(key), *until);
  return ok == 1 ? 1 : 0;
}

void WatchServerMessages(int write, int, int contentType, const void* buf, std::size_t len, SSL* ssl, void*) {
  constexpr unsigned char kKeyUpdate = 24;
  if (write || contentType != SSL3_RT_HANDSHAKE || len == 0 || static_cast<const unsigned char*>(buf)[0] != kKeyUpdate)
    return;
  if (auto* s = static_cast<TlsStream*>(SSL_get_app_data(ssl))) s->SawServerKeyUpdate();
}

BIO_METHOD* StreamBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qorv stream");
    BIO_meth_set_read(m, StreamBioRead);
    BIO_meth_set_write(m, StreamBioWrite);
    BIO_meth_set_ctrl(m, StreamBioCtrl);
    return m;
  }();
  return method;
}

// A new client SSL for `name` (checked, and sent as SNI unless an address),
// offering a kept session for `key` if there is one.
SSL* NewClientSsl(TlsContext& ctx, const std::string& name, const std::string& key) {
  SSL* ssl = SSL_new(ctx.ctx);
  if (!ssl) return nullptr;
  std::error_code ipec;
  auto ip = asio::ip::make_address(name, ipec);
  if (!ipec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str());
  } else if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  if (SSL_SESSION* session = ctx.sessions.Take(key)) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

// Frees a hello no connection will send; the session it offered goes back
// to the store, as it was never shown to the server. (A hello that offers
// none holds the fresh session OpenSSL started, which cannot resume.)
void DiscardHello(TlsContext& ctx, ReadyHello& h) {
  if (SSL_SESSION* s = SSL_get1_session(h.ssl)) {
    SSL_SESSION* copy = SSL_SESSION_is_resumable(s) == 1 ? SSL_SESSION_dup(s) : nullptr;
    SSL_SESSION_free(s);
    if (copy) ctx.sessions.Keep(h.key, copy);
  }
  SSL_free(h.ssl);
  h.ssl = nullptr;
}

// Past this a ready hello is dropped: the ticket age it tells the server
// would be stale, and the session it holds is better back in the store.
constexpr auto kHelloLife = std::chrono::minutes(2);

// The ready hello for `key`, if it is still fresh; any other is discarded.
std::optional<ReadyHello> TakeHello(TlsContext& ctx, const std::string& key) {
  std::optional<ReadyHello> h;
  {
    std::lock_guard lock(ctx.helloMutex);
    h.swap(ctx.hello);
  }
  if (!h) return std::nullopt;
  if (h->key == key && std::chrono::steady_clock::now() - h->made < kHelloLife) {
    ctx.hellosUsed.fetch_add(1, std::memory_order_relaxed);
    return h;
  }
  DiscardHello(ctx, *h);
  return std::nullopt;
}

// Makes the ClientHello for `key` into memory and keeps it, unless one for
// `key` is ready. Sessions the server gave this connection are in the store
// by now.
void MakeHello(const std::shared_ptr<TlsContext>& ctx, const std::string& name, const std::string& key) {
  auto stale = [&](const std::optional<ReadyHello>& h) { return !h || h->key != key; };
  std::optional<ReadyHello> old;
  {
    std::lock_guard lock(ctx->helloMutex);
    if (!stale(ctx->hello)) return;
    old.swap(ctx->hello);
  }
  if (old) DiscardHello(*ctx, *old);
  ReadyHello h;
  h.key = key;
  h.ssl = NewClientSsl(*ctx, name, key);
  if (!h.ssl) return;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    DiscardHello(*ctx, h);
    return;
  }
  BIO_set_mem_eof_return(in, -1);  // nothing to read yet: wait, not end
  SSL_set_bio(h.ssl, in, out);
  ERR_clear_error();
  int r = SSL_do_handshake(h.ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  if (r != -1 || SSL_get_error(h.ssl, r) != SSL_ERROR_WANT_READ || n <= 0) {
    ERR_clear_error();
    DiscardHello(*ctx, h);
    return;
  }
  h.bytes.assign(data, data + n);
  h.made = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(ctx->helloMutex);
    if (stale(ctx->hello)) {
      old.swap(ctx->hello);
      ctx->hello = std::move(h);
      h.ssl = nullptr;
    }
  }
  if (old) DiscardHello(*ctx, *old);
  if (h.ssl) DiscardHello(*ctx, h);  // another thread was quicker
}

void TlsStream::MakeNextHello() {
  asio::post(Executor(), [ctx = ctx_, name = name_, key = sessionKey_] { MakeHello(ctx, name, key); });
}

}  // namespace

Result<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsSettings& s) {
  auto c = std::make_shared<TlsContext>();
  c->settings = s;
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (!c->ctx) return Fail(codes::kTlsFailed, "tls context: " + OpenSslError());
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  // Keeping the record buffers (about 34 KiB a connection) spares an
  // allocation and a free per record; read-ahead takes every buffered record
  // in one BIO read.
  SSL_CTX_set_read_ahead(c->ctx, 1);
  SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_keylog_callback(c->ctx, KeyLog);
  SSL_CTX_set_session_cache_mode(c->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c->ctx, NewSession);
  // The order browsers offer: AES-128-GCM first costs servers that follow
  // our preference less than OpenSSL's default AES-256-GCM, and makes the
  // greeting look less like a library's.
  if (SSL_CTX_set_ciphersuites(c->ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
    return Fail(codes::kTlsFailed, "tls cipher suites: " + OpenSslError());
  if (SSL_CTX_set_default_verify_paths(c->ctx) != 1)
    return Fail(codes::kTlsFailed, "tls trust store: " + OpenSslError());
  if (const char* extra = std::getenv(kExtraCaEnv); extra && *extra) {
    if (SSL_CTX_load_verify_locations(c->ctx, extra, nullptr) != 1)
      return Fail(codes::kTlsFailed, std::string("tls extra CA file from ") + kExtraCaEnv + ": " + OpenSslError());
  }
  SSL_CTX_set_verify(c->ctx, s.allowInsecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!s.allowInsecure) SSL_CTX_set_cert_verify_callback(c->ctx, VerifyChain, c.get());
  if (!s.alpn.empty()) {
    std::string wire;
    for (const auto& a : s.alpn) {
      if (a.empty() || a.size() > 255)
        return Fail(codes::kInvalidConfig, "tlsSettings.alpn: entries must be 1-255 bytes");
      wire.push_back(static_cast<char>(a.size()));
      wire += a;
    }
    if (SSL_CTX_set_alpn_protos(c->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return Fail(codes::kTlsFailed, "tls alpn: " + OpenSslError());
  }
  return c;
}

awaitable<Result<StreamPtr>> TlsHandshake(std::shared_ptr<TlsContext> ctx, StreamPtr inner, std::string_view host) {
  std::string name(ctx->settings.serverName.empty() ? host : std::string_view(ctx->settings.serverName));
  // The name checked and the address dialled both pick the session.
  std::string sessionKey = name + "|" + std::string(host);
  std::unique_ptr<TlsStream> stream;
  if (auto ready = TakeHello(*ctx, sessionKey)) {
    stream = std::make_unique<TlsStream>(ctx, ready->ssl, std::move(inner), std::move(ready->bytes));
  } else {
    SSL* ssl = NewClientSsl(*ctx, name, sessionKey);
    if (!ssl) co_return Fail(codes::kTlsFailed, "tls session: " + OpenSslError());
    stream = std::make_unique<TlsStream>(ctx, ssl, std::move(inner));
  }
  stream->SetDial(name, std::move(sessionKey));
  auto r = co_await stream->Handshake();
  if (!r) {
    stream->Close();
    co_return Fail(Error::Wrap(name.empty() ? std::string("tls") : "tls to " + name, r.error()));
  }
  co_return StreamPtr(std::move(stream));
}

bool TlsOpensRecordsItself(Stream& s) {
  auto* t = dynamic_cast<TlsStream*>(&s);
  return t && t->OwnRecords();
}

bool TlsResumed(Stream& s) {
  auto* t = dynamic_cast<TlsStream*>(&s);
  return t && t->Resumed();
}

std::uint64_t TlsChainVerifications(const TlsContext& ctx) { return ctx.verified.FullChecks(); }

std::uint64_t TlsReadyHellosSent(const TlsContext& ctx) { return ctx.hellosUsed.load(std::memory_order_relaxed); }

}  // namespace qorv::core
