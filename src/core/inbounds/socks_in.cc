// SOCKS5 inbound: no-auth or user/password, CONNECT and UDP ASSOCIATE.
#include <map>

#include "core/inbounds/common.h"

namespace qorv::core {
namespace {

// The handshake's bytes as they arrive. A client sends each message in one
// piece, often the request together with the greeting or its first data,
// so a message costs one read rather than one per field; what arrives after
// the request is handed on with the stream.
class HandshakeReader {
 public:
  explicit HandshakeReader(Stream& s) : s_(s) {}
  // Makes n more bytes available; false when the stream ends first.
  awaitable<bool> Need(std::size_t n, std::error_code& ec) {
    while (buf_.size() - at_ < n) {
      char chunk[1024];
      std::size_t k = co_await s_.ReadSome(std::span<char>(chunk, sizeof chunk), ec);
      if (ec) co_return false;
      buf_.append(chunk, k);
    }
    co_return true;
  }
  unsigned char Peek(std::size_t i) const { return static_cast<unsigned char>(buf_[at_ + i]); }
  std::string_view Take(std::size_t n) {
    auto v = std::string_view(buf_).substr(at_, n);
    at_ += n;
    return v;
  }
  std::string Rest() const { return buf_.substr(at_); }

 private:
  Stream& s_;
  std::string buf_;
  std::size_t at_ = 0;
};

// Reads an address (ATYP and what follows).
awaitable<bool> ReadAddress(HandshakeReader& r, Destination& d, std::error_code& ec) {
  if (!co_await r.Need(1, ec)) co_return false;
  unsigned char atyp = r.Peek(0);
  if (atyp == 1 || atyp == 4) {
    std::size_t n = atyp == 1 ? 4 : 16;
    if (!co_await r.Need(1 + n + 2, ec)) co_return false;
    r.Take(1);
    auto b = r.Take(n + 2);
    if (atyp == 1) {
      asio::ip::address_v4::bytes_type a;
      std::copy_n(b.begin(), 4, a.begin());
      d.ip = asio::ip::address_v4(a);
    } else {
      asio::ip::address_v6::bytes_type a;
      std::copy_n(b.begin(), 16, a.begin());
      d.ip = asio::ip::address_v6(a);
    }
    d.port = static_cast<std::uint16_t>(static_cast<unsigned char>(b[n]) << 8 | static_cast<unsigned char>(b[n + 1]));
    co_return true;
  }
  if (atyp != 3) co_return false;
  if (!co_await r.Need(2, ec)) co_return false;
  std::size_t len = r.Peek(1);
  if (!co_await r.Need(2 + len + 2, ec) || len == 0) co_return false;
  r.Take(2);
  auto b = r.Take(len + 2);
  std::uint16_t port = static_cast<std::uint16_t>(static_cast<unsigned char>(b[len]) << 8 | static_cast<unsigned char>(b[len + 1]));
  d = Destination::FromHost(b.substr(0, len), port);
  co_return true;
}

// Parses the header of a UDP datagram from the client; gives the payload offset.
std::size_t ParseUdpHeader(std::span<const char> p, Destination& d) {
  const auto* u = reinterpret_cast<const unsigned char*>(p.data());
  if (p.size() < 4 || u[2] != 0) return 0;  // fragments are not supported
  std::size_t off = 4;
  if (u[3] == 1 || u[3] == 4) {
    std::size_t n = u[3] == 1 ? 4 : 16;
    if (p.size() < off + n + 2) return 0;
    if (n == 4) {
      asio::ip::address_v4::bytes_type a;
      std::copy_n(u + off, 4, a.begin());
      d.ip = asio::ip::address_v4(a);
    } else {
      asio::ip::address_v6::bytes_type a;
      std::copy_n(u + off, 16, a.begin());
      d.ip = asio::ip::address_v6(a);
    }
    off += n;
  } else if (u[3] == 3) {
    if (p.size() < off + 1) return 0;
    std::size_t len = u[off];
    if (len == 0 || p.size() < off + 1 + len + 2) return 0;
    d = Destination::FromHost(std::string_view(p.data() + off + 1, len), 0);
    off += 1 + len;
  } else {
    return 0;
  }
  d.port = static_cast<std::uint16_t>(u[off] << 8 | u[off + 1]);
  return off + 2;
}

std::string UdpHeader(const Destination& d) {
  std::string h("\0\0\0", 3);
  if (d.ip && d.ip->is_v4()) {
    h.push_back(1);
    auto b = d.ip->to_v4().to_bytes();
    h.append(reinterpret_cast<const char*>(b.data()), 4);
  } else if (d.ip) {
    h.push_back(4);
    auto b = d.ip->to_v6().to_bytes();
    h.append(reinterpret_cast<const char*>(b.data()), 16);
  } else {
    h.push_back(3);
    h.push_back(static_cast<char>(d.host.size()));
    h += d.host;
  }
  h.push_back(static_cast<char>(d.port >> 8));
  h.push_back(static_cast<char>(d.port & 0xff));
  return h;
}

std::string Reply(unsigned char code, const tcp::endpoint* bound = nullptr) {
  std::string r("\x05", 1);
  r.push_back(static_cast<char>(code));
  r.push_back(0);
  if (bound && bound->address().is_v6()) {
    r.push_back(4);
    auto b = bound->address().to_v6().to_bytes();
    r.append(reinterpret_cast<const char*>(b.data()), 16);
  } else {
    r.push_back(1);
    auto b = bound ? bound->address().to_v4().to_bytes() : asio::ip::address_v4::bytes_type{};
    r.append(reinterpret_cast<const char*>(b.data()), 4);
  }
  std::uint16_t port = bound ? bound->port() : 0;
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

class SocksInbound final : public Inbound {
 public:
  SocksInbound(const InboundConfig& c, Engine& e)
      : c_(c), engine_(e), listener_(e, c.listen, c.port,
                  [this](tcp::socket s, tcp::endpoint remote) { return Serve(std::move(s), remote); }) {}
  Result<void> Listen(asio::io_context& ctx) override { return listener_.Listen(ctx); }
  void Stop(asio::io_context& ctx) override { listener_.Stop(ctx); }

 private:
  // Greeting, authentication and request; false when the client is dropped.
  awaitable<bool> Handshake(Stream& s, HandshakeReader& r, unsigned char& cmd, Destination& dst, std::string from,
                            std::error_code& ec) {
    if (!co_await r.Need(2, ec) || r.Peek(0) != 5 || r.Peek(1) == 0) co_return false;
    std::size_t nmethods = r.Peek(1);
    if (!co_await r.Need(2 + nmethods, ec)) co_return false;
    r.Take(2);
    std::string_view methods = r.Take(nmethods);
    bool wantAuth = !c_.accounts.empty();
    char method = wantAuth ? 2 : 0;
    if (methods.find(method) == std::string_view::npos) {
      co_await s.WriteAll(std::string("\x05\xff", 2), ec);
      co_return false;
    }
    co_await s.WriteAll(std::string("\x05", 1) + method, ec);
    if (ec) co_return false;
    if (wantAuth) {
      if (!co_await r.Need(2, ec) || r.Peek(0) != 1) co_return false;
      std::size_t ulen = r.Peek(1);
      if (!co_await r.Need(2 + ulen + 1, ec)) co_return false;
      std::size_t plen = r.Peek(2 + ulen);
      if (!co_await r.Need(2 + ulen + 1 + plen, ec)) co_return false;
      r.Take(2);
      std::string user(r.Take(ulen));
      r.Take(1);
      bool ok = CheckAccount(c_.accounts, user, r.Take(plen));
      co_await s.WriteAll(std::string(ok ? "\x01\x00" : "\x01\x01", 2), ec);
      if (!ok) WarnBounded(engine_.Log(), refused_, "socks inbound " + c_.tag + ": rejected a client from " + from + " with wrong credentials");
      if (!ok || ec) co_return false;
    }
    if (!co_await r.Need(3, ec) || r.Peek(0) != 5) co_return false;
    cmd = r.Peek(1);
    r.Take(3);
    if (!co_await ReadAddress(r, dst, ec)) {
      if (!ec) co_await s.WriteAll(Reply(8), ec);  // address type not supported
      co_return false;
    }
    co_return true;
  }

  awaitable<void> Serve(tcp::socket sock, tcp::endpoint remote) {
    std::error_code ec;
    auto slot = handshakes_.Enter();
    if (!slot) {
      WarnBounded(engine_.Log(), full_, "socks inbound " + c_.tag + ": " + std::to_string(HandshakeGate::kMaxOpen) +
                                            " connections are in their handshake; closed a new one from " +
                                            EndpointText(remote.address(), remote.port()));
      sock.close(ec);
      co_return;
    }
    auto client = std::make_unique<TcpStream>(std::move(sock));
    HandshakeReader reader(*client);
    unsigned char cmd = 0;
    Destination dst;
    bool ok = false;
    bool inTime = co_await WithDeadline(*client, std::chrono::seconds(std::max<std::uint32_t>(engine_.Policy().handshakeSeconds, 1)),
                                        [&]() -> awaitable<void> {
                                          ok = co_await Handshake(*client, reader, cmd, dst,
                                                                  EndpointText(remote.address(), remote.port()), ec);
                                        });
    if (!inTime || !ok) co_return;
    slot->Release();
    Metadata m;
    m.inboundTag = c_.tag;
    m.sourceIp = remote.address();
    m.sourcePort = remote.port();
    m.dst = dst;
    if (cmd == 1) {
      StreamPtr in = std::move(client);
      if (std::string early = reader.Rest(); !early.empty())
        in = std::make_unique<PrefixedStream>(std::move(early), std::move(in));
      co_await engine_.Dispatch(std::move(in), std::move(m), c_.sniffing, [](Stream& st, Outcome o) -> awaitable<void> {
        std::error_code wec;
        co_await st.WriteAll(Reply(o == Outcome::kOk ? 0 : o == Outcome::kBlocked ? 2 : 5), wec);
      });
    } else if (cmd == 3 && c_.udp) {
      auto local = client->Socket().local_endpoint(ec);
      udp::endpoint wanted(remote.address(), dst.ip ? dst.port : 0);
      if (!ec) co_await Associate(std::move(client), remote, local, wanted);
    } else {
      co_await client->WriteAll(Reply(7), ec);  // command not supported
    }
  }

  // What the pumps share with their association. A pump holds it by
  // shared_ptr: it may still be suspended in Receive when the association
  // ends, or when the engine destroys its io_context at stop (coroutine
  // frames then go in no particular order), and must find live memory.
  struct Association {
    explicit Association(asio::any_io_executor ex) : us(ex) {}
    udp::socket us;
    std::optional<udp::endpoint> peer;
    std::map<Outbound*, PacketConnPtr> conns;
  };

  // A free coroutine, not a capturing lambda: a lambda coroutine reads its
  // captures through the closure, which lives in the association's frame.
  static awaitable<void> Pump(std::shared_ptr<Association> a, PacketConn* pc) {
    std::vector<char> buf(65536);
    for (;;) {
      Destination from;
      std::error_code rec;
      std::size_t n = co_await pc->Receive(std::span<char>(buf.data() + 300, buf.size() - 300), from, rec);
      if (rec) co_return;
      std::string h = UdpHeader(from);
      std::memcpy(buf.data() + 300 - h.size(), h.data(), h.size());
      if (a->peer) co_await a->us.async_send_to(asio::buffer(buf.data() + 300 - h.size(), n + h.size()), *a->peer, kUse);
    }
  }

  // UDP ASSOCIATE: datagrams from one port of the client's address only, for
  // as long as the control connection stays open. `wanted` is the sender the
  // request named (port 0: not known yet).
  awaitable<void> Associate(std::unique_ptr<TcpStream> control, tcp::endpoint remote, tcp::endpoint local,
                            udp::endpoint wanted) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = control->Executor();
    auto a = std::make_shared<Association>(ex);
    std::error_code ec;
    a->us.open(local.address().is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) a->us.bind(udp::endpoint(local.address(), 0), ec);
    if (ec) {
      co_await control->WriteAll(Reply(1), ec);
      co_return;
    }
    tcp::endpoint bound(a->us.local_endpoint().address(), a->us.local_endpoint().port());
    co_await control->WriteAll(Reply(0, &bound), ec);
    if (ec) co_return;

    auto fromClient = [this, a, ex, remote, wanted]() -> awaitable<void> {
      std::vector<char> buf(65536);
      for (;;) {
        udp::endpoint from;
        auto [rec, n] = co_await a->us.async_receive_from(asio::buffer(buf), from, kUse);
        if (rec) co_return;
        // The association belongs to the client that asked for it: its
        // address, and the port the request named or else the port of its
        // first datagram. Another program on the client's machine may not
        // send through it nor take its replies.
        if (from.address() != remote.address()) continue;
        if (a->peer ? from.port() != a->peer->port() : wanted.port() != 0 && from.port() != wanted.port()) continue;
        Destination d;
        std::size_t off = ParseUdpHeader(std::span<const char>(buf.data(), n), d);
        if (off == 0) continue;
        if (!a->peer) a->peer = from;
        Metadata m;
        m.inboundTag = c_.tag;
        m.network = Network::kUdp;
        m.sourceIp = from.address();
        m.sourcePort = from.port();
        m.dst = d;
        Router& routes = engine_.Routes();
        Outbound* out = nullptr;
        if (routes.NeedsProcess()) out = (co_await routes.Pick(ex, m, nullptr)).outbound;
        else out = routes.PickNow(m).outbound;
        if (!out) continue;
        auto it = a->conns.find(out);
        if (it == a->conns.end()) {
          if (a->conns.size() >= 16) continue;
          auto pc = co_await engine_.DispatchPacket(ex, m);
          if (!pc) continue;
          it = a->conns.emplace(out, std::move(*pc)).first;
          asio::co_spawn(ex, Pump(a, it->second.get()), asio::detached);
        }
        std::error_code sec;
        co_await it->second->Send(d, std::span<const char>(buf.data() + off, n - off), sec);
      }
    };
    auto controlClosed = [&]() -> awaitable<void> {
      char b[256];
      std::error_code rec;
      while (!rec) co_await control->ReadSome(b, rec);
    };
    co_await (fromClient() || controlClosed());
    // The pumps see their connections fail and end; what they use stays
    // alive through `a` until the last one has gone.
    for (auto& [o, pc] : a->conns) pc->Close();
    a->us.close(ec);
  }

  InboundConfig c_;
  Engine& engine_;
  HandshakeGate handshakes_;
  FailureLog full_, refused_;
  Listener listener_;
};

}  // namespace

Result<std::unique_ptr<Inbound>> MakeSocksInbound(const InboundConfig& c, Engine& engine) {
  for (std::size_t i = 0; i < c.accounts.size(); ++i)
    if (c.accounts[i].user.empty() || c.accounts[i].user.size() > 255 || c.accounts[i].pass.size() > 255)
      return Fail(codes::kInvalidConfig,
                  "settings.accounts[" + std::to_string(i) + "]: user must be 1-255 bytes, pass at most 255");
  return std::unique_ptr<Inbound>(new SocksInbound(c, engine));
}

}  // namespace qorv::core
