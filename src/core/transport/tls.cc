// TLS client over any Stream, through OpenSSL memory BIOs: the bytes go out
// through the inner stream (plain TCP, a fragmenting freedom, another proxy),
// never through a socket OpenSSL owns.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>

#include "core/crypto/aead.h"
#include "core/transport/transport.h"

namespace qorv::core {

struct TlsContext {
  SSL_CTX* ctx = nullptr;
  TlsSettings settings;
  ~TlsContext() { SSL_CTX_free(ctx); }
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

class TlsStream final : public Stream {
 public:
  TlsStream(std::shared_ptr<TlsContext> ctx, SSL* ssl, StreamPtr inner)
      : ctx_(std::move(ctx)), ssl_(ssl), inner_(std::move(inner)), gate_(inner_->Executor()), in_(1 << 16) {
    in_bio_ = BIO_new(BIO_s_mem());
    out_bio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_bio_, -1);
    SSL_set_bio(ssl_, in_bio_, out_bio_);
    gate_.expires_at(asio::steady_timer::time_point::max());
  }
  ~TlsStream() override { SSL_free(ssl_); }

  asio::any_io_executor Executor() override { return inner_->Executor(); }

  awaitable<Result<void>> Handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      std::error_code ec;
      if (r == 1) {
        co_await Flush(ec);
        if (ec) co_return Fail("tls_failed", "tls handshake: " + ec.message());
        co_return CheckPin();
      }
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ) {
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK)
          co_return Fail("tls_failed", std::string("tls handshake: certificate rejected: ") +
                                           X509_verify_cert_error_string(v));
        co_return Fail("tls_failed", "tls handshake: " + OpenSslError());
      }
      co_await Flush(ec);
      if (!ec) co_await Fill(ec);
      if (ec) co_return Fail("tls_failed", "tls handshake: " + ec.message());
    }
  }

  // Opens every record already buffered that fits, so a download moves in
  // buffer-sized pieces rather than one 16 KiB record per write.
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    std::size_t total = 0;
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf.data() + total, static_cast<int>(std::min<std::size_t>(buf.size() - total, 1 << 30)));
      if (n > 0) {
        total += static_cast<std::size_t>(n);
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
      if (BIO_ctrl_pending(out_bio_) > 0 && !flushing_) {
        co_await Flush(ec);
        if (ec) co_return 0;
      }
      co_await Fill(ec);
      if (ec) co_return 0;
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
    while (BIO_ctrl_pending(out_bio_) > 0) {
      out_.resize(BIO_ctrl_pending(out_bio_));
      int n = BIO_read(out_bio_, out_.data(), static_cast<int>(out_.size()));
      if (n <= 0) break;
      co_await inner_->WriteAll(std::span<const char>(out_.data(), static_cast<std::size_t>(n)), ec);
      if (ec) break;
    }
    flushing_ = false;
    gate_.cancel();
    gate_.expires_at(asio::steady_timer::time_point::max());
  }

  awaitable<void> Fill(std::error_code& ec) {
    std::size_t n = co_await inner_->ReadSome(in_, ec);
    if (ec) co_return;
    BIO_write(in_bio_, in_.data(), static_cast<int>(n));
  }

  Result<void> CheckPin() {
    const auto& pins = ctx_->settings.pinnedSha256;
    if (pins.empty()) return {};
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return Fail("tls_failed", "tls handshake: the server sent no certificate");
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0) return Fail("tls_failed", "tls handshake: unreadable server certificate");
    std::string digest = crypto::Sha256(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    for (const auto& p : pins)
      if (p == digest) return {};
    return Fail("tls_failed", "tls handshake: the server certificate matches no pinned digest");
  }

  std::shared_ptr<TlsContext> ctx_;
  SSL* ssl_;
  BIO* in_bio_ = nullptr;
  BIO* out_bio_ = nullptr;
  StreamPtr inner_;
  asio::steady_timer gate_;
  std::vector<char> in_;
  std::vector<char> out_;
  bool flushing_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsSettings& s) {
  auto c = std::make_shared<TlsContext>();
  c->settings = s;
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (!c->ctx) return Fail("tls_failed", "tls context: " + OpenSslError());
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(c->ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(c->ctx) != 1) return Fail("tls_failed", "tls trust store: " + OpenSslError());
  if (const char* extra = std::getenv(kExtraCaEnv); extra && *extra) {
    if (SSL_CTX_load_verify_locations(c->ctx, extra, nullptr) != 1)
      return Fail("tls_failed", std::string("tls extra CA file from ") + kExtraCaEnv + ": " + OpenSslError());
  }
  SSL_CTX_set_verify(c->ctx, s.allowInsecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!s.alpn.empty()) {
    std::string wire;
    for (const auto& a : s.alpn) {
      if (a.empty() || a.size() > 255) return Fail("invalid_config", "tlsSettings.alpn: entries must be 1-255 bytes");
      wire.push_back(static_cast<char>(a.size()));
      wire += a;
    }
    if (SSL_CTX_set_alpn_protos(c->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return Fail("tls_failed", "tls alpn: " + OpenSslError());
  }
  return c;
}

awaitable<Result<StreamPtr>> TlsHandshake(std::shared_ptr<TlsContext> ctx, StreamPtr inner, std::string_view host) {
  SSL* ssl = SSL_new(ctx->ctx);
  if (!ssl) co_return Fail("tls_failed", "tls session: " + OpenSslError());
  std::string name(ctx->settings.serverName.empty() ? host : std::string_view(ctx->settings.serverName));
  std::error_code ipec;
  auto ip = asio::ip::make_address(name, ipec);
  auto stream = std::make_unique<TlsStream>(ctx, ssl, std::move(inner));
  if (!ipec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str());
  } else if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  SSL_set_connect_state(ssl);
  auto r = co_await stream->Handshake();
  if (!r) {
    stream->Close();
    co_return Fail(Error::Wrap(name.empty() ? std::string("tls") : "tls to " + name, r.error()));
  }
  co_return StreamPtr(std::move(stream));
}

}  // namespace qorv::core
