// trojan: hex(SHA-224(password)), the command and the destination in front
// of the payload, inside TLS. UDP rides the same stream, each datagram
// framed with its address and length.
#include <cstring>

#include "base/crypto.h"
#include "core/crypto/aead.h"
#include "core/outbounds/proxy_common.h"
#include "core/outbounds/shadowsocks.h"
#include "core/transport/transport.h"

namespace qorv::core {
namespace {

// Opens each proxied connection by sending a text hash of the password, a command byte and the
// destination ahead of the payload. The factory at the end parses the servers, insists on TLS and
// builds the outbound, which hashes each password once. A TCP dial connects to a server and wraps
// the stream with its request. A UDP dial connects to nothing yet: the first datagram sent opens
// the stream and carries the request, and receivers wait on a timer until then. Hashes and servers
// are matched by index, so both lists must keep the same order.
constexpr char kConnect = 1;
constexpr char kUdpAssociate = 3;

std::string Request(const std::string& auth, char cmd, const Destination& dst) {
  std::string h = auth + "\r\n";
  h.push_back(cmd);
  PutSocksAddress(h, dst);
  h += "\r\n";
  return h;
}

// Datagrams over one trojan stream; it opens with the first datagram, whose
// destination goes into the request.
class TrojanPacketConn final : public PacketConn {
 public:
  TrojanPacketConn(asio::any_io_executor ex, Dialer* dialer, const std::vector<ProxyServer>* servers,
                   const std::vector<std::string>* auths)
      : dialer_(dialer), servers_(servers), auths_(auths), ready_(ex) {
    // The timer never expires in practice and serves as an event: cancelling it wakes a Receive
    // that waits for the stream.
    ready_.expires_at(asio::steady_timer::time_point::max());
  }

  // Only the first Send dials. Another Send that arrives during the dial fails with
  // operation_aborted and its datagram is not queued.
  awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) override {
    std::string out;
    // The length field has two bytes, so 65535 is the largest datagram it can describe.
    if (data.size() > 65535 || (!to.HasDomain() && !to.ip)) {
      ec = std::make_error_code(std::errc::message_size);
      co_return;
    }
    if (!stream_) {
      if (closed_ || dialing_) {
        ec = asio::error::operation_aborted;
        co_return;
      }
      dialing_ = true;
      auto s = co_await DialInOrder(*dialer_, ready_.get_executor(), *servers_, "trojan");
      dialing_ = false;
      // Close can run while the dial is suspended, so closed_ is checked again here. A failed dial
      // also closes the connection for good, and later sends do not retry.
      if (!s || closed_) {
        ec = std::make_error_code(std::errc::connection_refused);
        closed_ = true;
        ready_.cancel();
        co_return;
      }
      stream_ = std::move(s->stream);
      // The index picks the hash for the server that answered. The request stays in out, so it
      // leaves in one write with the first datagram, and the destination appears twice: in the
      // request and in the datagram's own frame.
      out = Request((*auths_)[s->index], kUdpAssociate, to);
      ready_.cancel();
    }
    PutSocksAddress(out, to);
    // High byte first: 300 bytes are written as 0x01 0x2c.
    out.push_back(static_cast<char>(data.size() >> 8));
    out.push_back(static_cast<char>(data.size() & 0xff));
    out += "\r\n";
    out.append(data.data(), data.size());
    co_await stream_->WriteAll(out, ec);
  }

  awaitable<std::size_t> Receive(std::span<char> buf, Destination& from, std::error_code& ec) override {
    // stream_ and closed_ are tested again after each wake-up, since the timer is cancelled both
    // on success and on failure.
    while (!stream_) {
      if (closed_) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      co_await ready_.async_wait(kUse);
    }
    for (;;) {
      std::size_t used = GetSocksAddress(in_, from);
      // Four bytes follow the address: two of length and a CRLF. Until the whole datagram is
      // buffered, nothing is removed and parsing restarts from the address after the next read.
      if (used > 0 && in_.size() >= used + 4) {
        std::size_t len = static_cast<unsigned char>(in_[used]) << 8 | static_cast<unsigned char>(in_[used + 1]);
        if (in_.compare(used + 2, 2, "\r\n") != 0) {
          ec = std::make_error_code(std::errc::protocol_error);
          co_return 0;
        }
        if (in_.size() >= used + 4 + len) {
          // A datagram larger than buf is cut short, and its remainder is dropped with the frame
          // below so the next frame starts at the front of in_.
          std::size_t n = std::min(len, buf.size());
          std::memcpy(buf.data(), in_.data() + used + 4, n);
          in_.erase(0, used + 4 + len);
          co_return n;
        }
      } else if (!in_.empty() && used == 0 && in_.size() > 300) {
        ec = std::make_error_code(std::errc::protocol_error);
        co_return 0;
      }
      char chunk[16384];
      std::size_t n = co_await stream_->ReadSome(chunk, ec);
      if (ec) co_return 0;
      in_.append(chunk, n);
    }
  }

  void Close() override {
    // Set before the cancel so that a woken Receive, or a dial still in progress, sees the closed
    // state.
    closed_ = true;
    if (stream_) stream_->Close();
    ready_.cancel();
  }

 private:
  Dialer* dialer_;
  const std::vector<ProxyServer>* servers_;  // the outbound's; it outlives its connections
  const std::vector<std::string>* auths_;
  asio::steady_timer ready_;
  StreamPtr stream_;
  bool dialing_ = false;
  bool closed_ = false;
  std::string in_;
};

class Trojan final : public Outbound {
 public:
  Trojan(std::string tag, std::vector<ProxyServer> servers, std::unique_ptr<Dialer> d)
      : Outbound(std::move(tag)), servers_(std::move(servers)), dialer_(std::move(d)) {
    // Reads the member, because the parameter of the same content has already been moved from.
    for (const auto& s : servers_) auths_.push_back(HexLower(crypto::Sha224(s.secret)));
  }

  bool DialConfirmsDestination() const override { return false; }

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    // A SOCKS-style address stores the name's length in one byte.
    if (dst.host.size() > 255) co_return Fail(codes::kBadDestination, "name too long");
    auto s = co_await DialInOrder(*dialer_, ex, servers_, "trojan outbound " + Tag());
    if (!s) co_return Fail(s.error());
    co_return StreamPtr(std::make_unique<RequestStream>(std::move(s->stream), Request(auths_[s->index], kConnect, dst)));
  }

  awaitable<Result<PacketConnPtr>> DialUdp(asio::any_io_executor ex) override {
    co_return PacketConnPtr(std::make_unique<TrojanPacketConn>(ex, dialer_.get(), &servers_, &auths_));
  }

 private:
  std::vector<ProxyServer> servers_;
  std::vector<std::string> auths_;
  std::unique_ptr<Dialer> dialer_;
};

}  // namespace

Result<OutboundPtr> MakeTrojan(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps) {
  auto servers = ParseProxyServers(c.settings, false, "password", "flow");
  if (!servers) return std::unexpected(servers.error());
  // The servers are parsed first because their shared address is an input to the transport
  // settings.
  auto t = ParseTransport(c.streamSettings.IsNull() ? nullptr : &c.streamSettings, SharedServerAddress(*servers));
  if (!t) return std::unexpected(t.error());
  // trojan without TLS would send the password hash in the clear.
  if (!t->tls.enabled)
    return Fail(codes::kInvalidConfig, "streamSettings.security: trojan needs \"tls\"");
  auto d = MakeTransportDialer(*t, std::move(dialer), deps.log, c.tag, deps.connectSeconds);
  if (!d) return std::unexpected(d.error());
  return std::make_unique<Trojan>(c.tag, std::move(*servers), std::move(*d));
}

}  // namespace qorv::core
