// freedom, blackhole, dns, socks and http outbounds.
#include <random>

#include "base/base64.h"
#include "base/crypto.h"
#include "core/dns/dns.h"
#include "core/log.h"
#include "core/outbounds/outbound.h"
#include "core/outbounds/shadowsocks.h"
#include "core/transport/transport.h"

namespace qorv::core {
namespace {

// Uniform between lo and hi, both included. The early return also covers an inverted range, which
// the distribution does not accept. The generator is per thread because outbounds are shared by
// both io threads and mt19937 has no locking of its own.
std::uint32_t Pick(std::uint32_t lo, std::uint32_t hi) {
  thread_local std::mt19937 rng{std::random_device{}()};
  if (hi <= lo) return lo;
  return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
}

// Suspends the calling coroutine while the io thread goes on with other work. A pause of 0 returns
// at once without a timer.
awaitable<void> Pause(asio::any_io_executor ex, std::uint32_t ms) {
  if (ms == 0) co_return;
  asio::steady_timer t(ex, std::chrono::milliseconds(ms));
  co_await t.async_wait(kUse);
}

// Splits what a client writes first so that filters that read the TLS
// ClientHello in one piece do not see it whole: "tlshello" re-frames the
// first handshake record into several records; "a-b" cuts writes a to b
// into TCP pieces. Pauses between pieces keep them in separate segments.
class FragmentStream final : public Stream {
 public:
  FragmentStream(StreamPtr inner, FragmentConfig c) : inner_(std::move(inner)), c_(std::move(c)) {
    // first_ and last_ are positions in the sequence of WriteAll calls, counted from 1. In
    // "tlshello" mode they stay 0 and are not consulted.
    if (c_.packets != "tlshello") ParseRange(c_.packets, first_, last_);
  }
  asio::any_io_executor Executor() override { return inner_->Executor(); }
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    co_return co_await inner_->ReadSome(buf, ec);
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  // Bytes written directly to the socket would bypass WriteAll and leave uncut, so the socket is
  // withheld until the splitting is over.
  tcp::socket* PlainSocket() override { return done_ ? inner_->PlainSocket() : nullptr; }

  // With "2-3", write 1 passes whole, writes 2 and 3 are cut, and write 4 sets done_ and passes
  // whole, as does whatever follows. done_ is thus set by the first write past the range, not by
  // the last one in it.
  awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) override {
    if (done_) co_return co_await inner_->WriteAll(buf, ec);
    ++writes_;
    if (c_.packets == "tlshello") {
      // Set before the data is examined: the first write is the one candidate for re-framing, even
      // if it turns out not to be a handshake record.
      done_ = true;
      co_return co_await WriteTlsHello(buf, ec);
    }
    if (writes_ > last_) {
      done_ = true;
      co_return co_await inner_->WriteAll(buf, ec);
    }
    if (writes_ < first_) co_return co_await inner_->WriteAll(buf, ec);
    std::size_t off = 0;
    while (off < buf.size()) {
      // Clamped to what is left: 250 bytes with a fixed length of 100 go out as 100, 100 and 50,
      // with two pauses between them and none after the last.
      std::size_t n = std::min<std::size_t>(Pick(c_.lengthMin, c_.lengthMax), buf.size() - off);
      co_await inner_->WriteAll(buf.subspan(off, n), ec);
      if (ec) co_return;
      off += n;
      if (off < buf.size()) co_await Pause(Executor(), Pick(c_.intervalMin, c_.intervalMax));
    }
  }

 private:
  awaitable<void> WriteTlsHello(std::span<const char> buf, std::error_code& ec) {
    const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
    // A TLS record starts with a type byte (0x16 for handshake), two version bytes and a two-byte
    // length. Six bytes is the least that holds this header and some content; anything else passes
    // untouched.
    if (buf.size() < 6 || b[0] != 0x16) co_return co_await inner_->WriteAll(buf, ec);
    std::size_t recLen = static_cast<std::size_t>(b[3] << 8 | b[4]);
    std::size_t payload = std::min(recLen, buf.size() - 5);
    std::string piece;
    std::size_t off = 0;
    while (off < payload) {
      std::size_t n = std::min<std::size_t>(Pick(c_.lengthMin, c_.lengthMax), payload - off);
      // A handshake message may span several records, so the peer reassembles the same
      // ClientHello. Each piece repeats the original type and version and carries its own length:
      // a content of 512 bytes cut by 200 becomes records of 200, 200 and 112. n cannot exceed
      // recLen, which came from 16 bits, so two length bytes suffice.
      piece.assign(buf.data(), 3);
      piece.push_back(static_cast<char>(n >> 8));
      piece.push_back(static_cast<char>(n & 0xff));
      piece.append(buf.data() + 5 + off, n);
      co_await inner_->WriteAll(piece, ec);
      if (ec) co_return;
      off += n;
      if (off < payload) co_await Pause(Executor(), Pick(c_.intervalMin, c_.intervalMax));
    }
    // What follows the first record in the same write is sent as it stands, without a pause before
    // it.
    if (5 + payload < buf.size()) co_await inner_->WriteAll(buf.subspan(5 + payload), ec);
  }

  StreamPtr inner_;
  FragmentConfig c_;
  std::uint32_t first_ = 0, last_ = 0;
  std::uint32_t writes_ = 0;
  bool done_ = false;
};

// Sends the configured noise datagrams to a destination before the first
// real datagram to it.
class NoisePacketConn final : public PacketConn {
 public:
  NoisePacketConn(PacketConnPtr inner, std::vector<NoiseConfig> noises, asio::any_io_executor ex)
      : inner_(std::move(inner)), noises_(std::move(noises)), ex_(std::move(ex)) {}
  awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) override {
    std::string key = to.Text();
    // The list is searched linearly and stops growing at 1024 destinations; after that, new ones
    // get their datagrams without noise.
    if (seen_.size() < 1024 && std::find(seen_.begin(), seen_.end(), key) == seen_.end()) {
      // Recorded before the first suspension below, so that another Send to the same destination
      // running meanwhile does not repeat the noise.
      seen_.push_back(key);
      for (const auto& n : noises_) {
        // A destination that has a name but no address counts as not v6: it gets the "ipv4" noises
        // and skips the "ipv6" ones. Other applyTo values match both families.
        bool v6 = to.ip && to.ip->is_v6();
        if ((n.applyTo == "ipv4" && v6) || (n.applyTo == "ipv6" && !v6)) continue;
        std::string payload = n.payload;
        if (n.type == "rand") {
          auto r = RandomBytes(Pick(n.randMin, n.randMax));
          // If no random bytes can be had, the configured payload is sent instead.
          if (r) payload = std::move(*r);
        }
        // Noise has its own error code, so a noise datagram that fails neither stops the rest nor
        // makes the real Send report failure.
        std::error_code nec;
        co_await inner_->Send(to, payload, nec);
        // The delay also follows the last noise, which keeps it apart from the real datagram.
        co_await Pause(ex_, Pick(n.delayMin, n.delayMax));
      }
    }
    co_await inner_->Send(to, data, ec);
  }
  awaitable<std::size_t> Receive(std::span<char> buf, Destination& from, std::error_code& ec) override {
    co_return co_await inner_->Receive(buf, from, ec);
  }
  void Close() override { inner_->Close(); }

 private:
  PacketConnPtr inner_;
  std::vector<NoiseConfig> noises_;
  asio::any_io_executor ex_;
  std::vector<std::string> seen_;
};

class Freedom final : public Outbound {
 public:
  Freedom(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, DnsResolver* dns)
      : Outbound(c.tag), c_(c), dialer_(std::move(dialer)), dns_(dns) {}

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    // The redirect comes first, so that the name resolved below is that of the new target.
    dst = Redirect(dst);
    // With "AsIs" the name travels on unresolved and is left to the dialer. Otherwise the first
    // address found is the one dialled; the others are not tried.
    if (!dst.ip && c_.domainStrategy != "AsIs") {
      auto r = co_await ResolveFor(ex, dns_, c_.domainStrategy, dst.host);
      if (!r) co_return Fail(Error::Wrap("resolve " + dst.host, r.error()));
      dst.ip = r->front();
    }
    auto s = co_await dialer_->Dial(ex, dst);
    if (!s) co_return s;
    if (c_.fragment.enabled) co_return std::make_unique<FragmentStream>(std::move(*s), c_.fragment);
    co_return s;
  }

  awaitable<Result<PacketConnPtr>> DialUdp(asio::any_io_executor ex) override {
    auto p = co_await dialer_->DialPacket(ex);
    if (!p || c_.noises.empty()) co_return p;
    co_return std::make_unique<NoisePacketConn>(std::move(*p), c_.noises, ex);
  }

 private:
  Destination Redirect(Destination d) const {
    if (c_.redirect.empty()) return d;
    // The last colon is the separator, so those inside an IPv6 host stay with the host.
    auto colon = c_.redirect.rfind(':');
    std::string host = c_.redirect.substr(0, colon);
    std::uint16_t port = static_cast<std::uint16_t>(std::atoi(c_.redirect.c_str() + colon + 1));
    Destination r = host.empty() ? d : Destination::FromHost(host, d.port);
    if (port) r.port = port;
    return r;
  }

  OutboundConfig c_;
  std::unique_ptr<Dialer> dialer_;
  DnsResolver* dns_;
};

// Both dials fail with kBlocked without touching the network. The "http" setting changes nothing
// here; it is handed to the inbound through AnswersHttpBlock.
class Blackhole final : public Outbound {
 public:
  explicit Blackhole(const OutboundConfig& c) : Outbound(c.tag), http_(c.blackholeResponse == "http") {}
  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor, Destination) override {
    co_return Fail(codes::kBlocked, "blocked by " + Tag());
  }
  awaitable<Result<PacketConnPtr>> DialUdp(asio::any_io_executor) override {
    co_return Fail(codes::kBlocked, "blocked by " + Tag());
  }
  bool Blocks() const override { return true; }
  bool AnswersHttpBlock() const override { return http_; }

 private:
  bool http_;
};

// Answers DNS queries sent to it from the engine's DNS section.
class DnsPacketConn final : public PacketConn {
 public:
  DnsPacketConn(asio::any_io_executor ex, DnsResolver* dns) : ex_(ex), dns_(dns), wake_(ex) {
    // The timer serves as a signal: it is set never to expire by itself, and cancel() wakes a
    // waiting Receive.
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) override {
    ec = {};
    std::string answer = co_await dns_->Answer(ex_, data);
    // A query without an answer, or one that finds 64 answers waiting, is dropped with ec clear,
    // just as UDP loses datagrams silently. The bound keeps a client that does not read from
    // growing the queue.
    if (answer.empty() || ready_.size() >= 64) co_return;
    // Stored with the address that was asked, which Receive reports as the sender, so the client
    // sees the reply come from the server it queried.
    ready_.emplace_back(to, std::move(answer));
    wake_.cancel();
  }
  awaitable<std::size_t> Receive(std::span<char> buf, Destination& from, std::error_code& ec) override {
    // A wake-up just says that something changed, so the queue is checked again. closed_ is looked
    // at when the queue is empty, which lets answers queued before Close still be delivered.
    while (ready_.empty()) {
      if (closed_) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      co_await wake_.async_wait(kUse);
      wake_.expires_at(asio::steady_timer::time_point::max());
    }
    auto [d, data] = std::move(ready_.front());
    ready_.pop_front();
    from = d;
    // An answer longer than buf is cut and its tail is lost, as with a datagram socket.
    std::size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    ec = {};
    co_return n;
  }
  void Close() override {
    // Set before the cancel, so that the woken Receive finds it and ends.
    closed_ = true;
    wake_.cancel();
  }

 private:
  asio::any_io_executor ex_;
  DnsResolver* dns_;
  asio::steady_timer wake_;
  std::deque<std::pair<Destination, std::string>> ready_;
  bool closed_ = false;
};

class DnsOutbound final : public Outbound {
 public:
  DnsOutbound(const OutboundConfig& c, DnsResolver* dns) : Outbound(c.tag), dns_(dns) {}
  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor, Destination) override {
    co_return Fail(codes::kUnsupported, "outbound " + Tag() + " answers DNS over UDP only");
  }
  awaitable<Result<PacketConnPtr>> DialUdp(asio::any_io_executor ex) override {
    co_return std::make_unique<DnsPacketConn>(ex, dns_);
  }

 private:
  DnsResolver* dns_;
};

// Writes the SOCKS5 address form: type 1 for IPv4, 3 for a name with a length byte, 4 for IPv6,
// then the port high byte first. example.com:443 becomes 03 0b, the eleven letters, 01 bb.
void PutAddress(std::string& out, const Destination& d) {
  if (d.HasDomain()) {
    out.push_back(3);
    // The length has one byte, so names must be at most 255 long; SocksOutbound::DialTcp refuses
    // longer ones before it dials.
    out.push_back(static_cast<char>(d.host.size()));
    out += d.host;
  } else if (d.ip && d.ip->is_v4()) {
    out.push_back(1);
    auto b = d.ip->to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out.push_back(4);
    // A destination with neither name nor address is written as sixteen zero bytes.
    auto b = d.ip ? d.ip->to_v6().to_bytes() : asio::ip::address_v6::bytes_type{};
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  out.push_back(static_cast<char>(d.port >> 8));
  out.push_back(static_cast<char>(d.port & 0xff));
}

class SocksOutbound final : public Outbound {
 public:
  SocksOutbound(const OutboundConfig& c, std::unique_ptr<Dialer> dialer) : Outbound(c.tag), c_(c), dialer_(std::move(dialer)) {}

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    if (dst.host.size() > 255) co_return Fail(codes::kBadDestination, "name too long for SOCKS5");
    Error last(codes::kDialFailed, "no server");
    // Servers are tried in their configured order until one completes the handshake. A refusal by
    // one moves on to the next, and the error reported in the end is that of the last one tried.
    for (const auto& server : c_.servers) {
      auto s = co_await dialer_->Dial(ex, Destination::FromHost(server.address, server.port));
      if (!s) {
        last = s.error();
        continue;
      }
      auto r = co_await Handshake(**s, server, dst);
      if (!r) {
        last = r.error();
        continue;
      }
      co_return s;
    }
    co_return Fail(Error::Wrap("socks outbound " + Tag(), last));
  }

 private:
  // Runs the greeting, the optional login and the connect request in turn. Replies are read with
  // exact lengths, so nothing of the tunnel's data is taken from the stream and the caller can
  // return it as it is.
  static awaitable<Result<void>> Handshake(Stream& s, const ServerConfig& server, const Destination& dst) {
    std::error_code ec;
    bool auth = !server.users.empty();
    // The lengths are given explicitly because the strings contain zero bytes, which would end
    // them early. With credentials, both "no authentication" (0) and "user and password" (2) are
    // offered.
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    co_await s.WriteAll(hello, ec);
    std::string in;
    if (!ec) co_await ReadExactly(s, in, 2, ec);
    if (ec) co_return Fail(codes::kProxyFailed, "socks greeting: " + ec.message());
    if (in[0] != 5) co_return Fail(codes::kProxyFailed, "socks server speaks another version");
    // The server may choose method 0 even when credentials were offered; the login is then
    // skipped. Method 2 without credentials to send falls through to the refusal below.
    if (in[1] == 2 && auth) {
      const auto& u = server.users.front();
      if (u.user.size() > 255 || u.pass.size() > 255) co_return Fail(codes::kProxyFailed, "socks credentials too long");
      // One byte of value 1, the version of the login exchange, which is numbered apart from SOCKS
      // version 5.
      std::string req(1, 1);
      req.push_back(static_cast<char>(u.user.size()));
      req += u.user;
      req.push_back(static_cast<char>(u.pass.size()));
      req += u.pass;
      co_await s.WriteAll(req, ec);
      in.clear();
      if (!ec) co_await ReadExactly(s, in, 2, ec);
      if (ec) co_return Fail(codes::kProxyFailed, "socks authentication: " + ec.message());
      if (in[1] != 0) co_return Fail(codes::kProxyFailed, "socks server refused the credentials");
    } else if (in[1] != 0) {
      co_return Fail(codes::kProxyFailed, "socks server accepts none of our methods");
    }
    std::string req("\x05\x01\x00", 3);
    PutAddress(req, dst);
    co_await s.WriteAll(req, ec);
    in.clear();
    if (!ec) co_await ReadExactly(s, in, 4, ec);
    if (ec) co_return Fail(codes::kProxyFailed, "socks connect: " + ec.message());
    if (in[1] != 0)
      co_return Fail(codes::kProxyFailed, "socks server refused the connection (code " + std::to_string(in[1]) + ")");
    // The rest of the reply is the bound address and a two-byte port: 4 + 2 = 6 for IPv4, 16 + 2 =
    // 18 for IPv6. It is not used but has to be read, or it would reach the client as the first
    // bytes of the tunnel.
    std::size_t rest = in[3] == 1 ? 6 : in[3] == 4 ? 18 : 0;
    if (in[3] == 3) {
      in.clear();
      co_await ReadExactly(s, in, 1, ec);
      // Through unsigned char, so that a length above 127 does not turn negative; the 2 is the
      // port.
      rest = static_cast<unsigned char>(in[0]) + 2u;
    }
    if (rest == 0 && !ec) co_return Fail(codes::kProxyFailed, "socks reply with an unknown address type");
    in.clear();
    if (!ec) co_await ReadExactly(s, in, rest, ec);
    if (ec) co_return Fail(codes::kProxyFailed, "socks connect: " + ec.message());
    co_return Result<void>();
  }

  OutboundConfig c_;
  std::unique_ptr<Dialer> dialer_;
};

class HttpOutbound final : public Outbound {
 public:
  HttpOutbound(const OutboundConfig& c, std::unique_ptr<Dialer> dialer) : Outbound(c.tag), c_(c), dialer_(std::move(dialer)) {}

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    Error last(codes::kDialFailed, "no server");
    for (const auto& server : c_.servers) {
      auto s = co_await dialer_->Dial(ex, Destination::FromHost(server.address, server.port));
      if (!s) {
        last = s.error();
        continue;
      }
      std::string target = dst.Text();
      std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
      // The first configured user is the one sent; further users of the server are not tried.
      if (!server.users.empty())
        req += "Proxy-Authorization: Basic " + Base64Encode(server.users.front().user + ":" + server.users.front().pass) + "\r\n";
      req += "\r\n";
      std::error_code ec;
      co_await (*s)->WriteAll(req, ec);
      std::string head;
      // A failed write skips the read and keeps its own error for the check below.
      std::size_t end = ec ? 0 : co_await ReadUntil(**s, head, "\r\n\r\n", 16384, ec);
      if (ec) {
        last = Error(codes::kProxyFailed, "http proxy: " + ec.message());
        continue;
      }
      // "HTTP/1.1 200 ..."
      auto sp = head.find(' ');
      // The status is the three characters after the first space, and 200 is the one accepted.
      if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0) {
        last = Error(codes::kProxyFailed,
                     "http proxy refused CONNECT: " + head.substr(0, std::min(head.find('\r'), std::size_t{80})));
        continue;
      }
      // Reading up to the blank line may bring in tunnel bytes behind it, when the peer speaks
      // first. They are put back in front of the stream, or the client would miss them.
      if (end < head.size()) co_return std::make_unique<PrefixedStream>(head.substr(end), std::move(*s));
      co_return s;
    }
    co_return Fail(Error::Wrap("http outbound " + Tag(), last));
  }

 private:
  OutboundConfig c_;
  std::unique_ptr<Dialer> dialer_;
};

}  // namespace

// The encrypted protocols return early and receive the plain dialer along with the config. For
// socks and http the transport is built here, around the dialer. The remaining protocols must pass
// CheckNoTransport, so an unknown protocol can fail there before it reaches the last line.
Result<OutboundPtr> MakeOutbound(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps) {
  // The encrypted protocols and their transports.
  if (c.protocol == "shadowsocks") return MakeShadowsocks(c, std::move(dialer), deps);
  if (c.protocol == "trojan") return MakeTrojan(c, std::move(dialer), deps);
  if (c.protocol == "vless") return MakeVless(c, std::move(dialer), deps);
  if (c.protocol == "vmess") return MakeVmess(c, std::move(dialer), deps);
  if (c.protocol == "hysteria" || c.protocol == "hysteria2" || c.protocol == "hy2") {
#ifdef QORV_HAVE_QUIC
    return MakeHysteria(c, std::move(dialer), deps);
#else
    return Fail(codes::kUnsupportedProtocol, "outbound protocol \"" + c.protocol + "\" needs QUIC, which this build lacks");
#endif
  }
  if (c.protocol == "socks" || c.protocol == "http") {
    auto t = ParseTransport(c.streamSettings.IsNull() ? nullptr : &c.streamSettings,
                            c.servers.empty() ? std::string() : c.servers.front().address);
    if (!t) return std::unexpected(t.error());
    auto d = MakeTransportDialer(*t, std::move(dialer), deps.log, c.tag, deps.connectSeconds);
    if (!d) return std::unexpected(d.error());
    // From here on dialer is the transport's, which owns the original one; SocksOutbound and
    // HttpOutbound dial through it without knowing the difference.
    dialer = std::move(*d);
  } else if (auto r = CheckNoTransport(c); !r) {
    return std::unexpected(r.error());
  }
  if (c.protocol == "freedom") return std::make_unique<Freedom>(c, std::move(dialer), deps.dns);
  // Blackhole and DnsOutbound open no connections of their own, so the dialer is not handed to
  // them and is destroyed on return.
  if (c.protocol == "blackhole") return std::make_unique<Blackhole>(c);
  if (c.protocol == "dns") return std::make_unique<DnsOutbound>(c, deps.dns);
  if (c.protocol == "socks") return std::make_unique<SocksOutbound>(c, std::move(dialer));
  if (c.protocol == "http") return std::make_unique<HttpOutbound>(c, std::move(dialer));
  return Fail(codes::kUnsupportedProtocol, "unsupported outbound protocol \"" + c.protocol + "\"");
}

}  // namespace qorv::core
