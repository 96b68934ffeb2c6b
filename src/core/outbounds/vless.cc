// vless: version, user id, no add-ons, command and destination in front of
// the payload; the server's answer opens with a version and add-ons that we
// skip. Security comes from the transport (TLS), never from vless itself.
#include <cstring>

#include "core/crypto/aead.h"
#include "core/outbounds/proxy_common.h"
#include "core/outbounds/shadowsocks.h"
#include "core/transport/transport.h"

namespace qorv::core {
namespace {

// Strips the response header (version, add-on length, add-ons) off the
// first bytes the server sends.
class VlessStream final : public Stream {
 public:
  explicit VlessStream(StreamPtr inner) : inner_(std::move(inner)) {}
  asio::any_io_executor Executor() override { return inner_->Executor(); }
  awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) override {
    return inner_->WriteAll(buf, ec);
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

  // The header comes in front of the first data. It is read into the
  // caller's buffer and cut off there, so the first data needs no read of
  // its own.
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    if (buf.empty() || skip_ == kDone) co_return co_await inner_->ReadSome(buf, ec);
    for (;;) {
      std::size_t n = co_await inner_->ReadSome(buf, ec);
      if (ec) co_return 0;
      std::size_t at = 0;
      while (skip_ != kDone && at < n) {
        auto c = static_cast<unsigned char>(buf[at]);
        if (skip_ == kVersion) {
          if (c != 0) {
            ec = std::make_error_code(std::errc::protocol_error);
            co_return 0;
          }
          skip_ = kAddonLength;
          ++at;
        } else if (skip_ == kAddonLength) {
          skip_ = c;
          ++at;
          if (skip_ == 0) skip_ = kDone;
        } else {
          std::size_t k = std::min<std::size_t>(skip_, n - at);
          at += k;
          skip_ -= static_cast<int>(k);
          if (skip_ == 0) skip_ = kDone;
        }
      }
      if (at < n) {
        std::memmove(buf.data(), buf.data() + at, n - at);
        co_return n - at;
      }
    }
  }

 private:
  // What is left of the header: add-on bytes to skip (1..255), or a step.
  static constexpr int kDone = 0;
  static constexpr int kVersion = -1;
  static constexpr int kAddonLength = -2;
  StreamPtr inner_;
  int skip_ = kVersion;
};

constexpr char kTcp = 1;
constexpr char kUdp = 2;

class Vless final : public Outbound {
 public:
  Vless(std::string tag, std::vector<ProxyServer> servers, std::vector<std::string> ids, std::unique_ptr<Dialer> d)
      : Outbound(std::move(tag)), servers_(std::move(servers)), ids_(std::move(ids)), dialer_(std::move(d)) {}

  bool DialConfirmsDestination() const override { return false; }

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    return Open(std::move(ex), std::move(dst), kTcp);
  }

  // Each destination gets its own stream; datagrams travel in it with a
  // length in front.
  awaitable<Result<PacketConnPtr>> DialUdp(asio::any_io_executor ex) override {
    co_return PacketConnPtr(std::make_unique<PerDestinationPacketConn>(
        ex, [this](asio::any_io_executor e, Destination d) { return Open(std::move(e), std::move(d), kUdp); }, true,
        65535));
  }

 private:
  awaitable<Result<StreamPtr>> Open(asio::any_io_executor ex, Destination dst, char command) {
    std::string tail;
    tail.push_back(0);  // no add-ons
    tail.push_back(command);
    if (!PutPortThenAddress(tail, dst)) co_return Fail(codes::kBadDestination, "destination cannot be encoded");
    auto s = co_await DialInOrder(*dialer_, ex, servers_, "vless outbound " + Tag());
    if (!s) co_return Fail(s.error());
    std::string h(1, '\0');
    h += ids_[s->index];
    h += tail;
    co_return StreamPtr(std::make_unique<VlessStream>(std::make_unique<RequestStream>(std::move(s->stream), std::move(h))));
  }

  std::vector<ProxyServer> servers_;
  std::vector<std::string> ids_;
  std::unique_ptr<Dialer> dialer_;
};

}  // namespace

StreamPtr NewVlessStream(StreamPtr inner) { return std::make_unique<VlessStream>(std::move(inner)); }

Result<OutboundPtr> MakeVless(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps) {
  auto servers = ParseProxyServers(c.settings, true, "id", "flow");
  if (!servers) return std::unexpected(servers.error());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const auto& s = (*servers)[i];
    std::string at = "settings.vnext[" + std::to_string(i) + "].users[0]";
    if (!s.method.empty()) return Fail(codes::kInvalidConfig, at + ".flow: \"" + s.method + "\" is not supported");
    auto id = crypto::ParseUuid(s.secret);
    if (!id) return Fail(codes::kInvalidConfig, at + ".id: expected a UUID");
    ids.push_back(std::move(*id));
  }
  auto t = ParseTransport(c.streamSettings.IsNull() ? nullptr : &c.streamSettings, SharedServerAddress(*servers));
  if (!t) return std::unexpected(t.error());
  auto d = MakeTransportDialer(*t, std::move(dialer), deps.log, c.tag, deps.connectSeconds);
  if (!d) return std::unexpected(d.error());
  return std::make_unique<Vless>(c.tag, std::move(*servers), std::move(ids), std::move(*d));
}

}  // namespace qorv::core
