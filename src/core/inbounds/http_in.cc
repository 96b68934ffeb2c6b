// HTTP proxy inbound: CONNECT tunnels and plain forwarding of absolute-URI
// requests, with optional basic proxy authentication.
#include <charconv>

#include "base/base64.h"
#include "core/inbounds/common.h"

namespace qorv::core {
namespace {

// Bounds what a client can make the inbound buffer before it has shown any credentials.
constexpr std::size_t kMaxHead = 64 * 1024;

// Headers keep their order, spelling and duplicates, so forwarding can write them out as they
// came; lookups lower the name first.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string LowerAscii(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Expects text to hold at least one CRLF, since header parsing starts two bytes past the first. A
// false result becomes a 400 in Serve.
bool ParseHead(std::string_view text, Head& h) {
  auto eol = text.find("\r\n");
  std::string_view first = text.substr(0, eol);
  auto s1 = first.find(' ');
  // Splitting at the first and the last space leaves any space between them in the target; a line
  // with a single space has s2 == s1 and is refused.
  auto s2 = first.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return false;
  h.method = first.substr(0, s1);
  h.target = first.substr(s1 + 1, s2 - s1 - 1);
  h.version = first.substr(s2 + 1);
  if (h.target.empty() || !h.version.starts_with("HTTP/1.")) return false;
  std::size_t pos = eol + 2;
  while (pos < text.size()) {
    auto e = text.find("\r\n", pos);
    if (e == std::string_view::npos || e == pos) break;
    std::string_view line = text.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    pos = e + 2;
  }
  return true;
}

// "host:port", "[v6]:port"; default port when none is given.
bool SplitHostPort(std::string_view s, std::uint16_t def, std::string& host, std::uint16_t& port) {
  // Stays in place when no port text follows, also for "host:". CONNECT passes 0 here and refuses
  // a port that is still 0, which makes the port mandatory there.
  port = def;
  std::string_view portText;
  if (s.starts_with("[")) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return false;
      // For "[::1]:443" close is 4, so the host is "::1" and the port text starts at index 6.
      portText = s.substr(close + 2);
    }
  } else {
    auto colon = s.rfind(':');
    // Only a lone colon separates a port. Text with several, such as "::1", is taken whole as an
    // IPv6 address with the default port.
    if (colon != std::string_view::npos && s.find(':') == colon) {
      host = s.substr(0, colon);
      portText = s.substr(colon + 1);
    } else {
      host = s;
    }
  }
  if (!portText.empty()) {
    unsigned v = 0;
    auto [p, e] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    // The whole text must be a number from 1 to 65535: "80x", "0" and "65536" all fail.
    if (e != std::errc() || p != portText.data() + portText.size() || v == 0 || v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
  }
  return !host.empty() && host.size() <= 255;
}

class HttpInbound final : public Inbound {
 public:
  // The callback captures this, so the inbound has to outlive every Serve coroutine the listener
  // starts.
  HttpInbound(const InboundConfig& c, Engine& e)
      : c_(c), engine_(e), listener_(e, c.listen, c.port,
                  [this](tcp::socket s, tcp::endpoint remote) { return Serve(std::move(s), remote); }) {}
  Result<void> Listen(asio::io_context& ctx) override { return listener_.Listen(ctx); }
  void Stop(asio::io_context& ctx) override { listener_.Stop(ctx); }

 private:
  // A write error is dropped because callers return right afterwards and the connection ends
  // either way.
  static awaitable<void> Answer(Stream& s, std::string_view status) {
    std::string r = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::error_code ec;
    co_await s.WriteAll(r, ec);
  }

  // Without configured accounts everyone is let in. Otherwise the first Proxy-Authorization header
  // decides alone; a later one is not looked at.
  bool Authorized(const Head& h) const {
    if (c_.accounts.empty()) return true;
    for (const auto& [k, v] : h.headers) {
      if (LowerAscii(k) != "proxy-authorization") continue;
      if (v.size() < 6 || LowerAscii(v.substr(0, 6)) != "basic ") return false;
      auto decoded = Base64Decode(std::string_view(v).substr(6));
      if (!decoded) return false;
      // The first colon ends the user name, so a password may hold colons: "dTpw" decodes to
      // "u:p", giving user "u" and password "p".
      auto colon = decoded->find(':');
      if (colon == std::string::npos) return false;
      return CheckAccount(c_.accounts, std::string_view(*decoded).substr(0, colon),
                          std::string_view(*decoded).substr(colon + 1));
    }
    return false;
  }

  awaitable<void> Serve(tcp::socket sock, tcp::endpoint remote) {
    std::error_code ec;
    // Taken before anything is read or allocated for the client. Each early return below gives the
    // slot back through its destructor.
    auto slot = handshakes_.Enter();
    if (!slot) {
      WarnBounded(engine_.Log(), full_, "http inbound " + c_.tag + ": " + std::to_string(HandshakeGate::kMaxOpen) +
                                            " connections are in their handshake; closed a new one from " +
                                            EndpointText(remote.address(), remote.port()));
      sock.close(ec);
      co_return;
    }
    auto client = std::make_unique<TcpStream>(std::move(sock));
    std::string buf;
    std::size_t end = std::string::npos;
    // At least one second, so a configured 0 does not cut off every client at once.
    bool inTime = co_await WithDeadline(*client, std::chrono::seconds(std::max<std::uint32_t>(engine_.Policy().handshakeSeconds, 1)),
                                        [&]() -> awaitable<void> { end = co_await ReadUntil(*client, buf, "\r\n\r\n", kMaxHead, ec); });
    if (!inTime || ec) {
      // Answered only when the deadline has not fired, because WithDeadline closes the stream when
      // it does.
      if (inTime && ec == std::errc::message_size) co_await Answer(*client, "431 Request Header Fields Too Large");
      co_return;
    }
    Head head;
    if (!ParseHead(std::string_view(buf).substr(0, end), head)) {
      co_await Answer(*client, "400 Bad Request");
      co_return;
    }
    if (!Authorized(head)) {
      std::string r =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      co_await client->WriteAll(r, ec);
      WarnBounded(engine_.Log(), refused_, "http inbound " + c_.tag + ": rejected a request from " +
                                               EndpointText(remote.address(), remote.port()) + " without valid credentials");
      co_return;
    }
    // The handshake ends here; without this a long tunnel would keep counting against the cap
    // until it closed.
    slot->Release();
    Metadata m;
    m.inboundTag = c_.tag;
    m.sourceIp = remote.address();
    m.sourcePort = remote.port();
    std::string host;
    std::uint16_t port = 0;
    // Bytes behind the head are already off the socket, such as an early TLS hello or the start of
    // a request body, and must still reach the destination.
    std::string rest = buf.substr(end);
    if (head.method == "CONNECT") {
      if (!SplitHostPort(head.target, 0, host, port) || port == 0) {
        co_await Answer(*client, "400 Bad Request");
        co_return;
      }
      m.dst = Destination::FromHost(host, port);
      StreamPtr s = rest.empty() ? StreamPtr(std::move(client)) : std::make_unique<PrefixedStream>(std::move(rest), std::move(client));
      // The reply waits for the outcome, so a client sees 200 only for kOk and otherwise learns
      // whether it was blocked or failed.
      co_await engine_.Dispatch(std::move(s), std::move(m), c_.sniffing, [](Stream& st, Outcome o) -> awaitable<void> {
        std::error_code wec;
        std::string_view r = o == Outcome::kOk ? "HTTP/1.1 200 Connection established\r\n\r\n"
                             : o == Outcome::kBlocked ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                                      : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await st.WriteAll(r, wec);
      });
      co_return;
    }
    // Plain forwarding: absolute URI only; the request goes on in origin form
    // without our proxy headers, one request per upstream connection.
    std::string_view t = head.target;
    if (LowerAscii(t.substr(0, 7)) != "http://") {
      co_await Answer(*client, "400 Bad Request");
      co_return;
    }
    t.remove_prefix(7);
    auto slash = t.find('/');
    std::string_view authority = t.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!SplitHostPort(authority, 80, host, port)) {
      co_await Answer(*client, "400 Bad Request");
      co_return;
    }
    m.dst = Destination::FromHost(host, port);
    std::string out = head.method + " " + path + " " + head.version + "\r\n";
    bool hasHost = false;
    for (const auto& [k, v] : head.headers) {
      std::string lk = LowerAscii(k);
      // Proxy headers carry the client's credentials for this inbound and must not reach the
      // origin. The connection headers give way to the "close" added below, as later requests on
      // the connection would not be rewritten.
      if (lk.starts_with("proxy-") || lk == "connection" || lk == "keep-alive") continue;
      if (lk == "host") hasHost = true;
      out += k + ": " + v + "\r\n";
    }
    if (!hasHost) out += "Host: " + std::string(authority) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += rest;
    auto s = std::make_unique<PrefixedStream>(std::move(out), std::move(client));
    Sniffing none;
    co_await engine_.Dispatch(std::move(s), std::move(m), none, [](Stream& st, Outcome o) -> awaitable<void> {
      // On success nothing is written here: the origin's own response is the answer, and extra
      // bytes would corrupt it.
      if (o == Outcome::kOk) co_return;
      std::error_code wec;
      std::string_view r = o == Outcome::kBlocked ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                                  : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await st.WriteAll(r, wec);
    });
  }

  InboundConfig c_;
  Engine& engine_;
  // Shared by Serve coroutines on several io threads; the gate is atomic and each log has its own
  // mutex.
  HandshakeGate handshakes_;
  FailureLog full_, refused_;
  Listener listener_;
};

}  // namespace

Result<std::unique_ptr<Inbound>> MakeHttpInbound(const InboundConfig& c, Engine& engine) {
  // Authorized splits at the first colon, so a user name holding one could never match.
  for (std::size_t i = 0; i < c.accounts.size(); ++i)
    if (c.accounts[i].user.empty() || c.accounts[i].user.find(':') != std::string::npos)
      return Fail(codes::kInvalidConfig,
                  "settings.accounts[" + std::to_string(i) + "].user: must be non-empty and hold no ':'");
  return std::unique_ptr<Inbound>(new HttpInbound(c, engine));
}

}  // namespace qorv::core
