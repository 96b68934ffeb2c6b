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

  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    while (!done_) {
      char chunk[512];
      std::size_t n = co_await inner_->ReadSome(chunk, ec);
      if (ec) co_return 0;
      head_.append(chunk, n);
      if (head_.size() < 2) continue;
      if (head_[0] != 0) {
        ec = std::make_error_code(std::errc::protocol_error);
        co_return 0;
      }
      std::size_t need = 2 + static_cast<unsigned char>(head_[1]);
      if (head_.size() < need) continue;
      done_ = true;
      head_.erase(0, need);
    }
    if (!head_.empty()) {
      std::size_t n = std::min(buf.size(), head_.size());
      std::memcpy(buf.data(), head_.data(), n);
      head_.erase(0, n);
      ec = {};
      co_return n;
    }
    co_return co_await inner_->ReadSome(buf, ec);
  }

 private:
  StreamPtr inner_;
  bool done_ = false;
  std::string head_;
};

class Vless final : public Outbound {
 public:
  Vless(std::string tag, ProxyServer server, std::string id, std::unique_ptr<Dialer> d)
      : Outbound(std::move(tag)), server_(std::move(server)), id_(std::move(id)), dialer_(std::move(d)) {}

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    std::string h(1, '\0');
    h += id_;
    h.push_back(0);  // no add-ons
    h.push_back(1);  // TCP
    if (!PutPortThenAddress(h, dst)) co_return Fail("bad_destination", "destination cannot be encoded");
    auto s = co_await dialer_->Dial(ex, Destination::FromHost(server_.address, server_.port));
    if (!s) co_return Fail(Error::Wrap("vless outbound " + Tag(), s.error()));
    co_return StreamPtr(std::make_unique<VlessStream>(std::make_unique<RequestStream>(std::move(*s), std::move(h))));
  }

 private:
  ProxyServer server_;
  std::string id_;
  std::unique_ptr<Dialer> dialer_;
};

}  // namespace

StreamPtr NewVlessStream(StreamPtr inner) { return std::make_unique<VlessStream>(std::move(inner)); }

Result<OutboundPtr> MakeVless(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps) {
  auto servers = ParseProxyServers(c.settings, true, "id", "flow");
  if (!servers) return std::unexpected(servers.error());
  const auto& s = servers->front();
  if (!s.method.empty())
    return Fail("invalid_config", "settings.vnext[0].users[0].flow: \"" + s.method + "\" is not supported");
  auto id = crypto::ParseUuid(s.secret);
  if (!id) return Fail("invalid_config", "settings.vnext[0].users[0].id: expected a UUID");
  auto t = ParseTransport(c.streamSettings.IsNull() ? nullptr : &c.streamSettings, s.address);
  if (!t) return std::unexpected(t.error());
  auto d = MakeTransportDialer(*t, std::move(dialer), deps.log, c.tag, deps.connectSeconds);
  if (!d) return std::unexpected(d.error());
  return std::make_unique<Vless>(c.tag, s, std::move(*id), std::move(*d));
}

}  // namespace qorv::core
