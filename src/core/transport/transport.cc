/*
 * Turns a JSON "streamSettings" object into a TransportSettings and wraps an outbound's dialer so
 * that its streams come back with TLS, WebSocket or both already set up. ParseTransport checks the
 * config through small typed readers whose errors name the offending path. MakeTransportDialer
 * takes the result and hands the inner dialer back untouched when there is nothing to add.
 * Otherwise a Dial opens the inner stream, then runs the TLS handshake and the WebSocket handshake
 * in that order under one time limit. The TLS context is built once and shared by that dialer's
 * connections.
 */
#include "core/transport/transport.h"

#include <algorithm>
#include <atomic>

#include "base/base64.h"
#include "core/log.h"

namespace qorv::core {
using namespace asio::experimental::awaitable_operators;

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 0x7f become where char is signed.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Error Bad(const std::string& path, const std::string& what) { return Error(codes::kInvalidConfig, path + ": " + what); }

// The length 3 is spelled out because the literal holds a NUL; without it the view would end there
// and NUL bytes would pass. Most checked values are pasted into HTTP header lines, where a CR or
// LF would start a new line.
bool Clean(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// A missing object, a missing key and a JSON null all give an empty string, so callers can chain
// lookups without testing each level. Only a value of another type is an error.
Result<std::string> Text(const json::Value* obj, std::string_view key, const std::string& path) {
  const json::Value* m = obj ? obj->Find(key) : nullptr;
  if (!m || m->IsNull()) return std::string();
  if (!m->IsString()) return std::unexpected(Bad(path + "." + std::string(key), "expected a string"));
  return m->AsString();
}

// Absent is a successful nullptr here, so a caller tests the result for an error first and then
// the pointer before reading through it.
Result<const json::Value*> Object(const json::Value* obj, std::string_view key, const std::string& path) {
  const json::Value* m = obj ? obj->Find(key) : nullptr;
  if (!m || m->IsNull()) return nullptr;
  if (!m->IsObject()) return std::unexpected(Bad(path + "." + std::string(key), "expected an object"));
  return m;
}

// A pinned digest as 64 hex digits or base64 of the 32 raw bytes.
Result<std::string> PinBytes(const std::string& text) {
  // The length picks the format: 32 bytes take at most 44 characters in base64, so a 64-character
  // text cannot be a base64 digest.
  if (text.size() == 64) {
    std::string out;
    for (std::size_t i = 0; i < 64; i += 2) {
      // Two digits make one byte, high half first: "a7" gives 10, then 10 << 4 | 7 = 167.
      unsigned v = 0;
      for (int k = 0; k < 2; ++k) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + k])));
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
        else return Fail(codes::kInvalidConfig, "not hex");
      }
      out.push_back(static_cast<char>(v));
    }
    return out;
  }
  auto b = Base64Decode(text);
  if (!b || b->size() != 32) return Fail(codes::kInvalidConfig, "not a SHA-256 digest");
  return *b;
}

Result<TlsSettings> ParseTls(const json::Value* t, const std::string& path, const std::string& serverAddress) {
  TlsSettings s;
  s.enabled = true;
  auto name = Text(t, "serverName", path);
  if (!name) return std::unexpected(name.error());
  s.serverName = *name;
  // Only a name may stand in for a missing serverName. make_address sets ec for a domain, which is
  // then copied; an IP address parses, and serverName stays empty.
  if (s.serverName.empty()) {
    std::error_code ec;
    asio::ip::make_address(serverAddress, ec);
    if (ec) s.serverName = serverAddress;
  }
  if (!Clean(s.serverName)) return std::unexpected(Bad(path + ".serverName", "holds a line break"));
  if (const json::Value* a = t ? t->Find("alpn") : nullptr; a && !a->IsNull()) {
    if (a->IsString()) {
      // "h2,http/1.1" is a common way to write the list in one text.
      std::string v = a->AsString();
      std::size_t start = 0;
      // Empty items are dropped, so "h2,,http/1.1" gives two entries. After a trailing comma start
      // equals v.size(), which substr still accepts, and the break ends the loop.
      while (start <= v.size()) {
        auto comma = v.find(',', start);
        std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) s.alpn.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a->IsArray()) {
      for (const auto& e : a->AsArray()) {
        if (!e.IsString()) return std::unexpected(Bad(path + ".alpn", "expected a list of strings"));
        s.alpn.push_back(e.AsString());
      }
    } else {
      return std::unexpected(Bad(path + ".alpn", "expected a list of strings"));
    }
  }
  if (const json::Value* ai = t ? t->Find("allowInsecure") : nullptr; ai && !ai->IsNull()) {
    if (!ai->IsBool()) return std::unexpected(Bad(path + ".allowInsecure", "expected true or false"));
    s.allowInsecure = ai->AsBool();
  }
  if (const json::Value* p = t ? t->Find("pinnedPeerCertificateSha256") : nullptr; p && !p->IsNull()) {
    if (!p->IsArray()) return std::unexpected(Bad(path + ".pinnedPeerCertificateSha256", "expected a list of strings"));
    // One bad entry fails the whole list, so a mistyped pin is reported instead of being left out.
    for (const auto& e : p->AsArray()) {
      if (!e.IsString()) return std::unexpected(Bad(path + ".pinnedPeerCertificateSha256", "expected a list of strings"));
      auto b = PinBytes(e.AsString());
      if (!b) return std::unexpected(Bad(path + ".pinnedPeerCertificateSha256", "expected SHA-256 digests in hex or base64"));
      s.pinnedSha256.push_back(*b);
    }
  }
  return s;
}

Result<WsSettings> ParseWs(const json::Value* w, const std::string& path) {
  WsSettings s;
  s.enabled = true;
  auto p = Text(w, "path", path);
  if (!p) return std::unexpected(p.error());
  // An empty setting keeps the default "/", so front() below has a character to look at. "chat"
  // becomes "/chat".
  if (!p->empty()) s.path = *p;
  if (s.path.front() != '/') s.path.insert(s.path.begin(), '/');
  // The path sits between "GET " and " HTTP/1.1" in the request line, so a space inside it would
  // end it early.
  if (!Clean(s.path) || s.path.find(' ') != std::string::npos)
    return std::unexpected(Bad(path + ".path", "must not hold spaces or line breaks"));
  auto h = Text(w, "host", path);
  if (!h) return std::unexpected(h.error());
  s.host = *h;
  auto headers = Object(w, "headers", path);
  if (!headers) return std::unexpected(headers.error());
  if (*headers) {
    for (const auto& [k, v] : (*headers)->AsObject()) {
      if (!v.IsString()) return std::unexpected(Bad(path + ".headers." + k, "expected a string"));
      if (!Clean(k) || !Clean(v.AsString()) || k.empty() || k.find(':') != std::string::npos)
        return std::unexpected(Bad(path + ".headers", "header names and values must not hold line breaks"));
      // Header names are case-insensitive, so the comparisons use the lowered copy while k keeps
      // its spelling for the request.
      std::string lk = Lower(k);
      // These belong to the handshake itself.
      if (lk == "upgrade" || lk == "connection" || lk.rfind("sec-websocket-", 0) == 0) continue;
      // A Host entry only fills an empty "host" setting and is not added to the list, because
      // WsHandshake writes its own Host line and a second one would make the request invalid.
      if (lk == "host") {
        if (s.host.empty()) s.host = v.AsString();
        continue;
      }
      s.headers.emplace_back(k, v.AsString());
    }
  }
  if (!Clean(s.host)) return std::unexpected(Bad(path + ".host", "holds a line break"));
  return s;
}

// Dial may run on more than one thread at once. The members are set in the constructor and left
// alone afterwards, except warned_, which is atomic for that reason.
class TransportDialer final : public Dialer {
 public:
  TransportDialer(TransportSettings t, std::shared_ptr<TlsContext> tls, std::unique_ptr<Dialer> inner,
                  std::uint32_t seconds, Logger* log, std::string tag)
      : t_(std::move(t)), tls_(std::move(tls)), inner_(std::move(inner)), seconds_(seconds), log_(log),
        tag_(std::move(tag)) {}

  awaitable<Result<StreamPtr>> Dial(asio::any_io_executor ex, Destination dst) override {
    // The log opens after the outbounds are built, so the warning waits for
    // the first connection that actually skips verification.
    if (t_.tls.allowInsecure && log_ && !warned_.exchange(true))
      log_->Write(LogLevel::kWarning, "outbound " + tag_ +
                                          ": allowInsecure is set, the server certificate is not verified" +
                                          (t_.tls.pinnedSha256.empty() ? "" : " (only its pinned digest)"));
    // The inner dial finishes before the timer is created, so time spent connecting does not count
    // against seconds_.
    auto s = co_await inner_->Dial(ex, dst);
    if (!s) co_return s;
    // A server that accepts and then says nothing must not hold the
    // connection forever.
    asio::steady_timer timer(ex, std::chrono::seconds(seconds_));
    // The || operator ends with the side that completes first and cancels the other; index 1 means
    // the timer won. Upgrade holds the stream by value, so a cancelled handshake takes the
    // connection down with it.
    auto r = co_await (Upgrade(std::move(*s), dst) || timer.async_wait(kUse));
    if (r.index() == 1) co_return Fail(codes::kHandshakeTimeout, "handshake with " + dst.Text() + " timed out");
    co_return std::move(std::get<0>(r));
  }

  // Datagrams go straight to the inner dialer: neither handshake nor the time limit applies to
  // them.
  awaitable<Result<PacketConnPtr>> DialPacket(asio::any_io_executor ex) override {
    return inner_->DialPacket(std::move(ex));
  }

 private:
  awaitable<Result<StreamPtr>> Upgrade(StreamPtr s, Destination dst) {
    std::string host = dst.HasDomain() ? dst.host : (dst.ip ? dst.ip->to_string() : std::string());
    // Each step takes ownership of the stream and replaces s with the stream it returns. With TLS
    // done first, the HTTP upgrade and the frames travel inside it.
    if (t_.tls.enabled) {
      auto r = co_await TlsHandshake(tls_, std::move(s), host);
      if (!r) co_return r;
      s = std::move(*r);
    }
    if (t_.ws.enabled) {
      std::string h = !t_.tls.serverName.empty() ? t_.tls.serverName : host;
      // An IPv6 address needs brackets in a Host header. Comparing h with the address text keeps a
      // configured serverName from being bracketed. WsHandshake uses h only when ws.host is empty.
      if (dst.ip && dst.ip->is_v6() && h == dst.ip->to_string()) h = "[" + h + "]";
      auto r = co_await WsHandshake(std::move(s), t_.ws, h);
      if (!r) co_return r;
      s = std::move(*r);
    }
    co_return s;
  }

  TransportSettings t_;
  std::shared_ptr<TlsContext> tls_;
  std::unique_ptr<Dialer> inner_;
  std::uint32_t seconds_;
  Logger* log_;
  std::string tag_;
  std::atomic<bool> warned_{false};
};

}  // namespace

// Network and security are read independently, so "ws" with "tls" sets both enabled flags. With a
// null ss every lookup comes back empty and the result is plain TCP.
Result<TransportSettings> ParseTransport(const json::Value* ss, const std::string& serverAddress) {
  TransportSettings t;
  const std::string path = "streamSettings";
  if (ss && !ss->IsNull() && !ss->IsObject()) return std::unexpected(Bad(path, "expected an object"));
  auto network = Text(ss, "network", path);
  if (!network) return std::unexpected(network.error());
  std::string net = Lower(*network);
  if (net.empty() || net == "tcp" || net == "raw") {
    t.network = "tcp";
    auto tcp = Object(ss, net == "raw" ? "rawSettings" : "tcpSettings", path);
    if (!tcp) return std::unexpected(tcp.error());
    auto header = Object(*tcp, "header", path + ".tcpSettings");
    if (!header) return std::unexpected(header.error());
    auto type = Text(*header, "type", path + ".tcpSettings.header");
    if (!type) return std::unexpected(type.error());
    // An absent type counts as "none". Any other header type fails here, since nothing below would
    // apply it.
    if (!type->empty() && Lower(*type) != "none")
      return std::unexpected(Bad(path + ".tcpSettings.header.type", "\"" + *type + "\" is not supported"));
  } else if (net == "ws" || net == "websocket") {
    t.network = "ws";
    auto ws = Object(ss, "wsSettings", path);
    if (!ws) return std::unexpected(ws.error());
    auto w = ParseWs(*ws, path + ".wsSettings");
    if (!w) return std::unexpected(w.error());
    t.ws = std::move(*w);
  } else if (net == "hysteria") {
    // QUIC; only the hysteria outbound opens it (MakeTransportDialer refuses).
    t.network = "hysteria";
  } else {
    return std::unexpected(Bad(path + ".network", "transport \"" + *network + "\" is not supported"));
  }
  auto security = Text(ss, "security", path);
  if (!security) return std::unexpected(security.error());
  std::string sec = Lower(*security);
  if (sec == "tls") {
    auto tls = Object(ss, "tlsSettings", path);
    if (!tls) return std::unexpected(tls.error());
    auto s = ParseTls(*tls, path + ".tlsSettings", serverAddress);
    if (!s) return std::unexpected(s.error());
    t.tls = std::move(*s);
  } else if (!sec.empty() && sec != "none") {
    return std::unexpected(Bad(path + ".security", "security \"" + *security + "\" is not supported"));
  }
  return t;
}

Result<std::unique_ptr<Dialer>> MakeTransportDialer(const TransportSettings& t, std::unique_ptr<Dialer> inner,
                                                    Logger* log, const std::string& tag, std::uint32_t seconds) {
  // This must come before the wrapping below: Plain() is false for hysteria, so the dialer would
  // otherwise be wrapped as if it ran over an ordinary stream.
  if (t.network == "hysteria")
    return Fail(codes::kInvalidConfig, "streamSettings.network: transport \"hysteria\" is only for hysteria outbounds");
  if (t.Plain()) return inner;
  std::shared_ptr<TlsContext> ctx;
  if (t.tls.enabled) {
    // Building the context here makes a bad TLS setup fail when the dialer is made, not at the
    // first connection.
    auto c = MakeTlsContext(t.tls);
    if (!c) return std::unexpected(c.error());
    ctx = std::move(*c);
  }
  return std::unique_ptr<Dialer>(std::make_unique<TransportDialer>(t, std::move(ctx), std::move(inner), seconds, log, tag));
}

}  // namespace qorv::core
