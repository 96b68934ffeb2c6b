// Our own reading of TLS 1.3 records: the reader against records sealed
// here (content types, padding, key updates, everything malformed), and the
// whole TLS stream against a real OpenSSL server on loopback, which shows the
// key and the sequence are taken over at the right record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/stream.h"
#include "core/test_peers.h"
#include "core/transport/tls_records.h"
#include "core/transport/transport.h"

namespace qorv::core {
namespace {

using crypto::Hash;

// Seals records the way a TLS 1.3 server does.
class Sealer {
 public:
  Sealer(Tls13Suite suite, std::string secret) : suite_(suite), secret_(std::move(secret)) { Install(); }
  std::string Record(unsigned char type, std::string_view content, std::size_t padding = 0) {
    std::string inner(content);
    inner.push_back(static_cast<char>(type));
    inner.append(padding, '\0');
    std::string header = {23, 3, 3, static_cast<char>((inner.size() + 16) >> 8),
                          static_cast<char>((inner.size() + 16) & 0xff)};
    std::array<unsigned char, 12> nonce = iv_;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(seq_ >> (8 * i));
    ++seq_;
    std::string out(inner.size() + 16, '\0');
    EXPECT_TRUE(aead_->Seal(nonce, header, inner, out.data()));
    return header + out;
  }
  void Update() {
    secret_ = crypto::ExpandLabel(HashOf(), secret_, "traffic upd", secret_.size());
    Install();
  }

 private:
  Hash HashOf() const { return suite_ == Tls13Suite::kAes256GcmSha384 ? Hash::kSha384 : Hash::kSha256; }
  void Install() {
    auto cipher = suite_ == Tls13Suite::kAes128GcmSha256   ? crypto::Cipher::kAes128Gcm
                  : suite_ == Tls13Suite::kAes256GcmSha384 ? crypto::Cipher::kAes256Gcm
                                                           : crypto::Cipher::kChacha20Poly1305;
    aead_ = std::make_unique<crypto::Aead>(cipher, crypto::ExpandLabel(HashOf(), secret_, "key", crypto::KeySize(cipher)));
    std::string iv = crypto::ExpandLabel(HashOf(), secret_, "iv", 12);
    std::memcpy(iv_.data(), iv.data(), 12);
    seq_ = 0;
  }
  Tls13Suite suite_;
  std::string secret_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<unsigned char, 12> iv_{};
  std::uint64_t seq_ = 0;
};

std::string Secret(Tls13Suite s) { return std::string(s == Tls13Suite::kAes256GcmSha384 ? 48 : 32, '\x5a'); }

std::string Handshake(unsigned char type, std::string_view body) {
  std::string m = {static_cast<char>(type), static_cast<char>(body.size() >> 16), static_cast<char>(body.size() >> 8),
                   static_cast<char>(body.size())};
  return m + std::string(body);
}

// Feeds `wire` to the reader in pieces of `chunk` bytes (as a socket might
// deliver it) and reads into buffers of `out` bytes until the input is used
// up or the stream ends or fails.
struct Drained {
  std::string data;
  std::error_code ec;
  bool closed = false;
  int updateRequests = 0;
};
Drained Drain(TlsRecordReader& r, const std::string& wire, std::size_t chunk, std::size_t out) {
  Drained d;
  std::string pending;
  std::size_t fed = 0;
  std::vector<char> buf(out);
  for (int guard = 0; guard < 1000000; ++guard) {
    std::size_t used = 0;
    std::size_t n = r.Read(pending, used, buf, d.ec);
    pending.erase(0, used);
    d.data.append(buf.data(), n);
    if (r.TakeUpdateRequest()) ++d.updateRequests;
    if (d.ec) break;
    if (r.Closed()) {
      d.closed = true;
      break;
    }
    if (n > 0 || used > 0) continue;
    if (fed == wire.size()) break;
    std::size_t k = std::min(chunk, wire.size() - fed);
    pending.append(wire, fed, k);
    fed += k;
  }
  return d;
}

TEST(TlsRecordReader, OpensDataAcrossPiecesPaddingTicketsAndKeyUpdates) {
  for (auto suite : {Tls13Suite::kAes128GcmSha256, Tls13Suite::kAes256GcmSha384, Tls13Suite::kChacha20Poly1305Sha256}) {
    Sealer s(suite, Secret(suite));
    std::string wire, expect;
    std::string big(16384, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // A ticket split over two records, data with and without padding, an
    // empty data record, a full-size record, then a key update that asks us
    // to update too, and data under the new key.
    std::string ticket = Handshake(4, std::string(300, 't'));
    wire += s.Record(22, ticket.substr(0, 100));
    wire += s.Record(22, ticket.substr(100));
    wire += s.Record(23, "hello ", 0);
    wire += s.Record(23, "", 0);
    wire += s.Record(23, "world", 40);
    wire += s.Record(23, big);
    expect = "hello world" + big;
    wire += s.Record(22, Handshake(24, std::string(1, '\1')));
    s.Update();
    wire += s.Record(23, "after the update");
    wire += s.Record(21, std::string("\1\0", 2));  // close_notify
    wire += s.Record(23, "ignored after close");
    expect += "after the update";
    for (auto [chunk, out] : {std::pair<std::size_t, std::size_t>{1 << 20, 1 << 20}, {7, 3}, {1000, 16400}, {5, 1}}) {
      TlsRecordReader r(suite, Secret(suite));
      auto d = Drain(r, wire, chunk, out);
      EXPECT_FALSE(d.ec) << d.ec.message() << " " << r.Failure();
      EXPECT_TRUE(d.closed);
      EXPECT_EQ(d.data, expect) << "chunk " << chunk << " out " << out;
      EXPECT_EQ(d.updateRequests, 1);
    }
  }
}

TEST(TlsRecordReader, RefusesWhatBreaksTheRecordLayer) {
  const auto suite = Tls13Suite::kAes128GcmSha256;
  struct Case {
    const char* name;
    std::function<std::string(Sealer&)> wire;
    std::errc want;
  };
  auto tampered = [](Sealer& s) {
    std::string r = s.Record(23, "secret data");
    r[8] ^= 1;
    return r;
  };
  std::vector<Case> cases = {
      {"tampered ciphertext", tampered, std::errc::protocol_error},
      {"record sealed out of order",
       [](Sealer& s) {
         s.Record(23, "skipped");
         return s.Record(23, "second");
       },
       std::errc::protocol_error},
      {"plaintext record type", [](Sealer&) { return std::string("\x16\x03\x03\x00\x20") + std::string(32, 'a'); },
       std::errc::protocol_error},
      {"record longer than allowed",
       [](Sealer&) { return std::string("\x17\x03\x03\x41\x01") + std::string(0x4101, 'a'); },
       std::errc::protocol_error},
      {"record shorter than a tag", [](Sealer&) { return std::string("\x17\x03\x03\x00\x10") + std::string(16, 'a'); },
       std::errc::protocol_error},
      {"no content type (all padding)", [](Sealer& s) { return s.Record(0, "", 10); }, std::errc::protocol_error},
      {"unknown content type", [](Sealer& s) { return s.Record(24, "x"); }, std::errc::protocol_error},
      {"data after a key update in its record",
       [](Sealer& s) { return s.Record(22, Handshake(24, std::string(1, '\0')) + Handshake(4, "t")); },
       std::errc::protocol_error},
      {"key update with a bad value", [](Sealer& s) { return s.Record(22, Handshake(24, "\x02")); },
       std::errc::protocol_error},
      {"certificate request after the handshake", [](Sealer& s) { return s.Record(22, Handshake(13, "abcd")); },
       std::errc::protocol_error},
      {"oversized handshake message",
       [](Sealer& s) { return s.Record(22, std::string("\x04\x01\x00\x01", 4) + std::string(100, 'a')); },
       std::errc::protocol_error},
      {"empty handshake record", [](Sealer& s) { return s.Record(22, ""); }, std::errc::protocol_error},
      {"malformed alert", [](Sealer& s) { return s.Record(21, "\x02"); }, std::errc::protocol_error},
      {"fatal alert", [](Sealer& s) { return s.Record(21, "\x02\x28"); }, std::errc::connection_reset},
  };
  for (const auto& c : cases) {
    Sealer s(suite, Secret(suite));
    // Good data ahead of the fault still arrives; the fault shows next.
    std::string wire = s.Record(23, "before ");
    wire += c.wire(s);
    TlsRecordReader r(suite, Secret(suite));
    auto d = Drain(r, wire, 1 << 20, 1 << 20);
    EXPECT_EQ(d.data, "before ") << c.name;
    EXPECT_TRUE(d.ec == c.want) << c.name << ": " << d.ec.message();
    EXPECT_FALSE(r.Failure().empty()) << c.name;
    // A broken stream stays broken.
    std::vector<char> buf(64);
    std::size_t used = 0;
    std::error_code again;
    EXPECT_EQ(r.Read({}, used, buf, again), 0u);
    EXPECT_TRUE(again) << c.name;
  }
}

// ---- against a real OpenSSL server --------------------------------------

// A key and a certificate named `name`, signed by `issuer` (by itself when
// there is none), valid for `seconds` from now.
struct Pem {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  explicit Pem(const Pem* issuer = nullptr, long seconds = 3600, const char* name = "localhost", bool ca = false) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), seconds);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer->cert : cert));
    X509_set_pubkey(cert, key);
    if (ca) {
      for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
  }
  Pem(const Pem&) = delete;
  Pem& operator=(const Pem&) = delete;
  ~Pem() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

struct ServerPlan {
  int maxVersion = TLS1_3_VERSION;
  const char* suite = nullptr;  // TLS 1.3 suite to force
  std::string first, second, third;
};

struct ServerSeen {
  std::string fromClient;
  std::atomic<bool> clientKeyUpdate{false};
  bool resumed = false;
  std::string error;
};

Pem& ServerPem() {
  static Pem pem;
  return pem;
}

SSL_CTX* NewServerContext(const ServerPlan& plan, const Pem& pem = ServerPem()) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_max_proto_version(ctx, plan.maxVersion);
  if (plan.suite) SSL_CTX_set_ciphersuites(ctx, plan.suite);
  SSL_CTX_use_certificate(ctx, pem.cert);
  SSL_CTX_use_PrivateKey(ctx, pem.key);
  return ctx;
}

// The next connection on `listener`, with send and receive time-outs so a
// stuck client cannot hold the server thread; -1 on failure.
int AcceptBounded(int listener) {
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// A socket connected to 127.0.0.1:port, or nullopt with `error` set.
awaitable<std::optional<tcp::socket>> ConnectLocal(asio::io_context& io, std::uint16_t port, std::string& error) {
  tcp::socket sock(io);
  auto [ce] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUse);
  if (ce) {
    error = "connect: " + ce.message();
    co_return std::nullopt;
  }
  co_return std::move(sock);
}

void OnMessage(int write, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
  auto* seen = static_cast<ServerSeen*>(arg);
  if (!write && contentType == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const unsigned char*>(buf)[0] == 24)
    seen->clientKeyUpdate = true;
}

// Writes `first` in pieces of many sizes, updates its key asking the client
// to do the same, writes `second`, waits for the client's "ping", writes
// `third` and closes with close_notify. A shared context keeps the ticket
// keys across connections.
void Serve(int listener, const ServerPlan& plan, ServerSeen& seen, SSL_CTX* shared = nullptr) {
  int fd = AcceptBounded(listener);
  if (fd < 0) {
    seen.error = "accept";
    return;
  }
  SSL_CTX* ctx = shared ? shared : NewServerContext(plan);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_msg_callback(ssl, OnMessage);
  SSL_set_msg_callback_arg(ssl, &seen);
  auto write = [&](const std::string& data) {
    static const std::size_t sizes[] = {1, 2048, 16384, 5, 700, 16383, 3000};
    std::size_t off = 0;
    for (int i = 0; off < data.size(); ++i) {
      std::size_t n = std::min(sizes[i % 7], data.size() - off);
      if (SSL_write(ssl, data.data() + off, static_cast<int>(n)) != static_cast<int>(n)) return false;
      off += n;
    }
    return true;
  };
  bool ok = SSL_accept(ssl) == 1 && write(plan.first);
  seen.resumed = SSL_session_reused(ssl) == 1;
  if (ok && SSL_version(ssl) == TLS1_3_VERSION) ok = SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1;
  ok = ok && write(plan.second);
  char buf[16];
  int n = ok ? SSL_read(ssl, buf, 4) : 0;
  if (n > 0) seen.fromClient.assign(buf, static_cast<std::size_t>(n));
  ok = ok && n == 4 && write(plan.third);
  if (ok) SSL_shutdown(ssl);
  if (!ok) seen.error = "server step failed";
  SSL_free(ssl);
  if (!shared) SSL_CTX_free(ctx);
  close(fd);
}

struct ClientResult {
  std::string received;
  bool ownRecords = false;
  bool resumed = false;
  std::string error;
};

// A client context that trusts nothing but checks the server's pinned
// certificate, as a config with "allowInsecure" and a pin would.
std::shared_ptr<TlsContext> PinnedContext() {
  TlsSettings settings;
  settings.enabled = true;
  settings.allowInsecure = true;
  unsigned char* der = nullptr;
  int len = i2d_X509(ServerPem().cert, &der);
  unsigned char digest[32];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  settings.pinnedSha256.emplace_back(reinterpret_cast<char*>(digest), sizeof digest);
  auto ctx = MakeTlsContext(settings);
  return ctx ? *ctx : nullptr;
}

ClientResult RunClient(std::uint16_t port, std::size_t expectBeforePing, std::shared_ptr<TlsContext> shared = nullptr,
                       const std::string& host = "localhost") {
  ClientResult res;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto sock = co_await ConnectLocal(io, port, res.error);
        if (!sock) co_return;
        std::shared_ptr<TlsContext> ctx = shared;
        if (!ctx) {
          TlsSettings settings;
          settings.enabled = true;
          settings.allowInsecure = true;
          auto made = MakeTlsContext(settings);
          if (!made) {
            res.error = "context";
            co_return;
          }
          ctx = *made;
        }
        auto s = co_await TlsHandshake(ctx, std::make_unique<TcpStream>(std::move(*sock)), host);
        if (!s) {
          res.error = "handshake: " + s.error().Message();
          co_return;
        }
        StreamPtr stream = std::move(*s);
        res.resumed = TlsResumed(*stream);
        bool pinged = false;
        std::vector<char> buf(100000);
        for (int i = 0; i < 100000; ++i) {
          // Small and large reads in turn: data is held across calls.
          std::size_t want = i % 2 ? 999 : buf.size();
          std::error_code ec;
          std::size_t n = co_await stream->ReadSome(std::span<char>(buf.data(), want), ec);
          res.received.append(buf.data(), n);
          // Our reader starts once OpenSSL has read the tickets ahead of
          // the first data.
          res.ownRecords = res.ownRecords || TlsOpensRecordsItself(*stream);
          if (ec) {
            if (ec != asio::error::eof) res.error = "read: " + ec.message();
            break;
          }
          if (!pinged && res.received.size() >= expectBeforePing) {
            pinged = true;
            co_await stream->WriteAll(std::span<const char>("ping", 4), ec);
            if (ec) {
              res.error = "write: " + ec.message();
              break;
            }
          }
        }
        stream->Close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));
  return res;
}

// One connection; `serverCtx` and `clientCtx` carry sessions over from
// earlier ones. Returns whether both sides saw a resumed session.
bool RunAgainstOpenSsl(const ServerPlan& plan, bool expectOwn, SSL_CTX* serverCtx = nullptr,
                       std::shared_ptr<TlsContext> clientCtx = nullptr, const std::string& host = "localhost") {
  std::uint16_t port = 0;
  int listener = testing::ListenOn("127.0.0.1", port);
  EXPECT_GE(listener, 0);
  if (listener < 0) return false;
  ServerSeen seen;
  std::thread server([&] { Serve(listener, plan, seen, serverCtx); });
  auto res = RunClient(port, plan.first.size() + plan.second.size(), clientCtx, host);
  server.join();
  close(listener);
  EXPECT_EQ(res.resumed, seen.resumed);
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(res.ownRecords, expectOwn);
  EXPECT_EQ(res.received.size(), plan.first.size() + plan.second.size() + plan.third.size());
  EXPECT_TRUE(res.received == plan.first + plan.second + plan.third);
  EXPECT_EQ(seen.fromClient, "ping");
  // The server asked for a key update; the client's answer came before
  // its data.
  if (plan.maxVersion == TLS1_3_VERSION) {
    EXPECT_TRUE(seen.clientKeyUpdate);
  }
  return res.resumed && seen.resumed;
}

// Every TLS 1.3 suite is opened by our reader; TLS 1.2 stays with OpenSSL.
struct Version {
  int maxVersion;
  const char* suite;
  bool own;
};
constexpr Version kVersions[] = {{TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
                                 {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
                                 {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
                                 {TLS1_2_VERSION, nullptr, false}};

ServerPlan PlanFor(const Version& v, std::size_t scale) {
  ServerPlan plan;
  plan.maxVersion = v.maxVersion;
  plan.suite = v.suite;
  plan.first = testing::Blob(30 * scale, 1);
  plan.second = testing::Blob(7 * scale, 2);
  plan.third = testing::Blob(5 * scale, 3);
  return plan;
}

// Through tickets and a key update, in every suite.
TEST(TlsStream, ReadsTls13RecordsItselfAndLeavesTls12ToOpenSsl) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.suite ? v.suite : "TLS 1.2");
    RunAgainstOpenSsl(PlanFor(v, 10000), v.own);
  }
}

// Later connections through one context resume the session of an earlier
// one (the server's tickets come ahead of its data, and each is used once);
// a resumed connection still checks the pin and still opens its records
// itself, from the record after the tickets. TLS 1.2 resumes too.
TEST(TlsStream, LaterConnectionsResumeTheSession) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.suite ? v.suite : "TLS 1.2");
    ServerPlan plan = PlanFor(v, 1000);
    SSL_CTX* serverCtx = NewServerContext(plan);
    auto clientCtx = PinnedContext();
    ASSERT_TRUE(clientCtx);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RunAgainstOpenSsl(plan, v.own, serverCtx, clientCtx), i > 0) << "connection " << i;
    // Another context (another outbound) has no session to offer.
    EXPECT_FALSE(RunAgainstOpenSsl(plan, v.own, serverCtx, PinnedContext()));
    SSL_CTX_free(serverCtx);
  }
}

// A connection's ClientHello is made when the one before it ends, and sent
// by the next connection to the same name and address.
// One made for another server is not sent, and the session it offered goes
// back: the server gives one ticket per connection here, so a session lost
// on the way would turn a later connection into a full handshake.
TEST(TlsStream, SendsAHelloMadeAheadAndLosesNoSessionOnOneNotSent) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.suite ? v.suite : "TLS 1.2");
    ServerPlan plan = PlanFor(v, 1000);
    SSL_CTX* serverCtx = NewServerContext(plan);
    SSL_CTX_set_num_tickets(serverCtx, 1);
    auto clientCtx = PinnedContext();
    ASSERT_TRUE(clientCtx);
    struct Step {
      const char* host;
      bool resumed;
      std::uint64_t readyHellosSent;
    };
    const Step steps[] = {
        {"localhost", false, 0},  // nothing made yet
        {"localhost", true, 1},   // made after the first, with its ticket
        {"127.0.0.1", false, 1},  // another address: made fresh, no session
        {"localhost", true, 1},   // the one made for 127.0.0.1 is not sent
        {"localhost", true, 2},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.host);
      EXPECT_EQ(RunAgainstOpenSsl(plan, v.own, serverCtx, clientCtx, step.host), step.resumed);
      EXPECT_EQ(TlsReadyHellosSent(*clientCtx), step.readyHellosSent);
    }
    SSL_CTX_free(serverCtx);
  }
}

// One handshake against a server that sends `server`'s certificate, offers
// no session to resume, and answers "ok". The client reads first, so its
// Finished has to go out before it waits. Empty when all went well, else
// the client's error.
std::string HandshakeWith(const Pem& server, const std::shared_ptr<TlsContext>& ctx, const std::string& host) {
  std::uint16_t port = 0;
  int listener = testing::ListenOn("127.0.0.1", port);
  if (listener < 0) return "listen";
  std::thread peer([&] {
    int fd = AcceptBounded(listener);
    if (fd < 0) return;
    SSL_CTX* sctx = NewServerContext(ServerPlan{}, server);
    SSL_CTX_set_options(sctx, SSL_OP_NO_TICKET);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 && SSL_write(ssl, "ok", 2) == 2) SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(sctx);
    close(fd);
  });
  std::string error = "did not finish";
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto sock = co_await ConnectLocal(io, port, error);
        if (!sock) co_return;
        auto s = co_await TlsHandshake(ctx, std::make_unique<TcpStream>(std::move(*sock)), host);
        if (!s) {
          error = s.error().Text();
          co_return;
        }
        std::array<char, 8> buf{};
        std::error_code ec;
        std::size_t n = co_await (*s)->ReadSome(buf, ec);
        error = !ec && std::string_view(buf.data(), n) == "ok" ? "" : "read: " + ec.message();
        (*s)->Close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  peer.join();
  close(listener);
  return error;
}

// A context that trusts `ca` besides the system's store.
std::shared_ptr<TlsContext> TrustingContext(const Pem& ca) {
  char path[] = "/tmp/qorv-tls-ca-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, ca.cert);
  fclose(f);
  ::setenv(kExtraCaEnv, path, 1);
  TlsSettings settings;
  settings.enabled = true;
  auto ctx = MakeTlsContext(settings);
  ::unsetenv(kExtraCaEnv);
  ::unlink(path);
  return ctx ? *ctx : nullptr;
}

// A server that resumes nothing sends the same chain every time: it is
// verified once, and the verdict holds only for the same certificates, the
// same name, and no longer than the chain is valid.
TEST(TlsStream, RemembersAVerifiedChainOnlyForTheSameCertificatesAndName) {
  Pem ca(nullptr, 3600, "Qorv Test CA", true);
  Pem leaf(&ca);
  Pem stranger;  // also "localhost", but signed by itself
  auto ctx = TrustingContext(ca);
  ASSERT_TRUE(ctx);
  struct Step {
    const char* what;
    const Pem* server;
    const char* host;
    const char* error;  // part of the client's error, "" when it must succeed
    std::uint64_t verifications;
  };
  const Step steps[] = {
      {"first connection", &leaf, "localhost", "", 1},
      {"same chain and name", &leaf, "localhost", "", 1},
      {"same chain, an address the certificate does not name", &leaf, "127.0.0.1", "mismatch", 2},
      {"another chain under the same name", &stranger, "localhost", "certificate rejected", 3},
      {"the first chain again", &leaf, "localhost", "", 3},
  };
  for (const auto& step : steps) {
    std::string error = HandshakeWith(*step.server, ctx, step.host);
    if (*step.error)
      EXPECT_NE(error.find(step.error), std::string::npos) << step.what << ": " << error;
    else
      EXPECT_EQ(error, "") << step.what;
    EXPECT_EQ(TlsChainVerifications(*ctx), step.verifications) << step.what;
  }

  // A chain whose end comes within seconds is not taken on trust after it.
  Pem brief(&ca, 2);
  EXPECT_EQ(HandshakeWith(brief, ctx, "localhost"), "");
  EXPECT_EQ(HandshakeWith(brief, ctx, "localhost"), "");
  EXPECT_EQ(TlsChainVerifications(*ctx), 4u);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(brief.cert)), 1);
  ASSERT_EQ(days, 0);
  ASSERT_LE(secs, 2);
  std::this_thread::sleep_for(std::chrono::seconds(std::max(secs, 0)) + std::chrono::milliseconds(1100));
  std::string error = HandshakeWith(brief, ctx, "localhost");
  EXPECT_NE(error.find("expired"), std::string::npos) << error;
  EXPECT_EQ(TlsChainVerifications(*ctx), 5u);
}

}  // namespace
}  // namespace qorv::core
