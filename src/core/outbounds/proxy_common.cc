#include "core/outbounds/proxy_common.h"

#include <cstring>

namespace qorv::core {
namespace {

constexpr auto kFirstWriteGrace = std::chrono::milliseconds(30);

Error Bad(const std::string& path, const std::string& what) { return Error(codes::kInvalidConfig, path + ": " + what); }

Result<ProxyServer> ServerFrom(const json::Value& s, const std::string& path) {
  ProxyServer p;
  const json::Value* a = s.Find("address");
  if (!a || !a->IsString() || a->AsString().empty()) return std::unexpected(Bad(path + ".address", "missing"));
  p.address = a->AsString();
  const json::Value* port = s.Find("port");
  std::optional<std::uint64_t> n;
  if (port && port->IsNumber()) n = port->AsUint64();
  if (port && port->IsString()) {
    try {
      n = std::stoul(port->AsString());
    } catch (...) {
    }
  }
  if (!n || *n == 0 || *n > 65535) return std::unexpected(Bad(path + ".port", "expected a port number (1-65535)"));
  p.port = static_cast<std::uint16_t>(*n);
  return p;
}

Result<std::string> OptionalText(const json::Value& o, const char* key, const std::string& path) {
  const json::Value* m = o.Find(key);
  if (!m || m->IsNull()) return std::string();
  if (!m->IsString()) return std::unexpected(Bad(path + "." + key, "expected a string"));
  return m->AsString();
}

}  // namespace

Result<std::vector<ProxyServer>> ParseProxyServers(const json::Value& settings, bool vnext, const char* secretKey,
                                                   const char* methodKey) {
  std::vector<ProxyServer> out;
  const char* listKey = vnext ? "vnext" : "servers";
  const json::Value* list = settings.IsObject() ? settings.Find(listKey) : nullptr;
  std::string base = std::string("settings.") + listKey;
  if (!list || !list->IsArray() || list->AsArray().empty())
    return std::unexpected(Bad(base, "at least one server is required"));
  for (std::size_t i = 0; i < list->AsArray().size(); ++i) {
    const auto& s = list->AsArray()[i];
    std::string path = base + "[" + std::to_string(i) + "]";
    if (!s.IsObject()) return std::unexpected(Bad(path, "expected an object"));
    auto p = ServerFrom(s, path);
    if (!p) return std::unexpected(p.error());
    const json::Value* holder = &s;
    std::string hpath = path;
    if (vnext) {
      const json::Value* users = s.Find("users");
      if (!users || !users->IsArray() || users->AsArray().empty() || !users->AsArray()[0].IsObject())
        return std::unexpected(Bad(path + ".users", "at least one user is required"));
      holder = &users->AsArray()[0];
      hpath = path + ".users[0]";
    }
    auto secret = OptionalText(*holder, secretKey, hpath);
    if (!secret) return std::unexpected(secret.error());
    if (secret->empty()) return std::unexpected(Bad(hpath + "." + secretKey, "missing"));
    auto method = OptionalText(*holder, methodKey, hpath);
    if (!method) return std::unexpected(method.error());
    p->secret = *secret;
    p->method = *method;
    out.push_back(std::move(*p));
  }
  return out;
}

bool PutSocksAddress(std::string& out, const Destination& d) {
  if (d.HasDomain()) {
    if (d.host.size() > 255) return false;
    out.push_back(3);
    out.push_back(static_cast<char>(d.host.size()));
    out += d.host;
  } else if (d.ip && d.ip->is_v4()) {
    out.push_back(1);
    auto b = d.ip->to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (d.ip) {
    out.push_back(4);
    auto b = d.ip->to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    return false;
  }
  out.push_back(static_cast<char>(d.port >> 8));
  out.push_back(static_cast<char>(d.port & 0xff));
  return true;
}

std::size_t GetSocksAddress(std::string_view data, Destination& d) {
  if (data.empty()) return 0;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  std::size_t used = 0;
  switch (u(0)) {
    case 1: {
      if (data.size() < 7) return 0;
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), data.data() + 1, 4);
      d = Destination::FromEndpoint(asio::ip::address_v4(b), 0);
      used = 5;
      break;
    }
    case 4: {
      if (data.size() < 19) return 0;
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), data.data() + 1, 16);
      d = Destination::FromEndpoint(asio::ip::address_v6(b), 0);
      used = 17;
      break;
    }
    case 3: {
      if (data.size() < 2) return 0;
      std::size_t n = u(1);
      if (n == 0 || data.size() < 2 + n + 2) return 0;
      d = Destination::FromHost(data.substr(2, n), 0);
      used = 2 + n;
      break;
    }
    default:
      return 0;
  }
  d.port = static_cast<std::uint16_t>(u(used) << 8 | u(used + 1));
  return used + 2;
}

bool PutPortThenAddress(std::string& out, const Destination& d) {
  out.push_back(static_cast<char>(d.port >> 8));
  out.push_back(static_cast<char>(d.port & 0xff));
  if (d.HasDomain()) {
    if (d.host.size() > 255) return false;
    out.push_back(2);
    out.push_back(static_cast<char>(d.host.size()));
    out += d.host;
  } else if (d.ip && d.ip->is_v4()) {
    out.push_back(1);
    auto b = d.ip->to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (d.ip) {
    out.push_back(3);
    auto b = d.ip->to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    return false;
  }
  return true;
}

RequestStream::RequestStream(StreamPtr inner, std::string header)
    : inner_(std::move(inner)), header_(std::move(header)), sent_(inner_->Executor()), done_(inner_->Executor()) {
  sent_.expires_after(kFirstWriteGrace);
  done_.expires_at(asio::steady_timer::time_point::max());
}

awaitable<std::size_t> RequestStream::ReadSome(std::span<char> buf, std::error_code& ec) {
  // The other direction of the relay has usually read the client's first
  // bytes already and only waits for its turn to send them with the header.
  // Letting it go first spares arming the grace timer, which costs system
  // calls now and a wake-up when it would have run out.
  if (!header_.empty()) co_await YieldToLoop();
  if (!header_.empty()) {
    co_await sent_.async_wait(kUse);
    if (!header_.empty()) {
      std::string h = std::move(header_);
      header_.clear();
      inFlight_ = true;
      co_await inner_->WriteAll(h, ec);
      inFlight_ = false;
      done_.cancel();
      if (ec) co_return 0;
      if (shutdownPending_) inner_->ShutdownWrite();
    }
  }
  co_return co_await inner_->ReadSome(buf, ec);
}

awaitable<void> RequestStream::WriteAll(std::span<const char> buf, std::error_code& ec) {
  while (inFlight_) co_await done_.async_wait(kUse);
  if (header_.empty()) co_return co_await inner_->WriteAll(buf, ec);
  std::string first = std::move(header_);
  header_.clear();
  sent_.cancel();
  first.append(buf.data(), buf.size());
  co_await inner_->WriteAll(first, ec);
}

void RequestStream::ShutdownWrite() {
  // A header still waiting would be lost behind our FIN: the reader sends
  // it when its grace ends and closes our side after it.
  if (header_.empty() && !inFlight_) inner_->ShutdownWrite();
  else shutdownPending_ = true;
}

}  // namespace qorv::core

namespace qorv::core {

std::string SharedServerAddress(const std::vector<ProxyServer>& servers) {
  for (const auto& s : servers)
    if (s.address != servers.front().address) return {};
  return servers.empty() ? std::string() : servers.front().address;
}

awaitable<Result<DialedServer>> DialInOrder(Dialer& dialer, asio::any_io_executor ex,
                                            const std::vector<ProxyServer>& servers, const std::string& what) {
  std::optional<Error> last;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto s = co_await dialer.Dial(ex, Destination::FromHost(servers[i].address, servers[i].port));
    if (s) co_return DialedServer{std::move(*s), i};
    last = s.error();
  }
  co_return Fail(Error::Wrap(what, last ? *last : Error(codes::kProxyFailed, "no server")));
}

namespace {

constexpr std::size_t kMaxFlows = 64;      // streams one association holds at once
constexpr std::size_t kMaxQueued = 256;    // datagrams waiting for Receive

std::string FlowKey(const Destination& d) { return d.Text(); }

}  // namespace

struct PerDestinationPacketConn::State {
  struct Flow {
    Destination dst;
    // Shared with the reader and with a write in flight, so a flow that ends
    // under a pending write does not take the stream from under it.
    std::shared_ptr<Stream> stream;  // null while dialling
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  };
  explicit State(asio::any_io_executor ex) : wake(ex), sweep(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;
  asio::steady_timer sweep;
  bool sweeping = false;
  std::deque<std::pair<Destination, std::string>> ready;
  std::map<std::string, Flow> flows;
  bool closed = false;
  Opener open;
  bool lengthPrefixed = false;
  std::size_t maxDatagram = 65535;
  PacketFlowTimes times;

  // Makes room for one more flow by closing the one quiet for longest; its
  // reader then drops it. False when every flow is still dialling.
  bool EvictQuietest() {
    auto victim = flows.end();
    for (auto it = flows.begin(); it != flows.end(); ++it)
      if (it->second.stream && (victim == flows.end() || it->second.last < victim->second.last)) victim = it;
    if (victim == flows.end()) return false;
    victim->second.stream->Close();
    flows.erase(victim);
    return true;
  }

  void Push(const Destination& from, std::string data) {
    if (ready.size() >= kMaxQueued) return;  // a slow reader loses datagrams, as UDP would
    ready.emplace_back(from, std::move(data));
    wake.cancel();
  }
};

namespace {

// Reads datagrams off one flow's stream until it ends; the flow then goes
// away so the next datagram to that destination opens a new stream.
awaitable<void> ReadFlow(std::shared_ptr<PerDestinationPacketConn::State> st, std::string key) {
  auto it = st->flows.find(key);
  if (st->closed || it == st->flows.end() || !it->second.stream) co_return;
  // The flow's own stream: once evicted, the key may name a newer flow that
  // this reader must leave alone.
  std::shared_ptr<Stream> s = it->second.stream;
  const Destination from = it->second.dst;
  std::string in;
  std::vector<char> buf(65536);
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await s->ReadSome(buf, ec);
    if (ec || st->closed) break;
    it = st->flows.find(key);
    if (it == st->flows.end() || it->second.stream != s) break;
    it->second.last = std::chrono::steady_clock::now();
    if (!st->lengthPrefixed) {
      st->Push(from, std::string(buf.data(), n));
      continue;
    }
    in.append(buf.data(), n);
    std::size_t at = 0;
    while (in.size() - at >= 2) {
      std::size_t len = static_cast<unsigned char>(in[at]) << 8 | static_cast<unsigned char>(in[at + 1]);
      if (in.size() - at < 2 + len) break;
      st->Push(from, in.substr(at + 2, len));
      at += 2 + len;
    }
    in.erase(0, at);
  }
  s->Close();
  it = st->flows.find(key);
  if (it != st->flows.end() && it->second.stream == s) st->flows.erase(it);
}

// Closes flows that went quiet; runs while the association has any.
awaitable<void> SweepFlows(std::shared_ptr<PerDestinationPacketConn::State> st) {
  while (!st->closed && !st->flows.empty()) {
    st->sweep.expires_after(st->times.sweepEvery);
    auto [ec] = co_await st->sweep.async_wait(kUse);
    if (ec || st->closed) break;
    auto now = std::chrono::steady_clock::now();
    for (auto& [key, flow] : st->flows)
      if (flow.stream && now - flow.last >= st->times.idle) flow.stream->Close();  // its reader erases it
  }
  st->sweeping = false;
}

}  // namespace

PerDestinationPacketConn::PerDestinationPacketConn(asio::any_io_executor ex, Opener open, bool lengthPrefixed,
                                                   std::size_t maxDatagram, PacketFlowTimes times)
    : state_(std::make_shared<State>(ex)) {
  state_->open = std::move(open);
  state_->lengthPrefixed = lengthPrefixed;
  state_->maxDatagram = maxDatagram;
  state_->times = times;
}

awaitable<void> PerDestinationPacketConn::Send(const Destination& to, std::span<const char> data, std::error_code& ec) {
  auto st = state_;
  ec = {};
  if (st->closed) {
    ec = asio::error::operation_aborted;
    co_return;
  }
  if (data.size() > st->maxDatagram || (!to.HasDomain() && !to.ip)) {
    ec = std::make_error_code(std::errc::message_size);
    co_return;
  }
  // An empty datagram has no encoding where an empty chunk ends the stream.
  if (data.empty() && !st->lengthPrefixed) co_return;
  std::string key = FlowKey(to);
  auto it = st->flows.find(key);
  if (it == st->flows.end()) {
    // A full table gives up its quietest flow rather than refusing new
    // destinations for the rest of the association.
    if (st->flows.size() >= kMaxFlows && !st->EvictQuietest()) co_return;
    st->flows.emplace(key, State::Flow{to, nullptr});
    auto s = co_await st->open(st->wake.get_executor(), to);
    it = st->flows.find(key);
    if (!s || st->closed || it == st->flows.end()) {
      if (it != st->flows.end()) st->flows.erase(it);
      if (s) (*s)->Close();
      ec = s ? asio::error::operation_aborted : std::make_error_code(std::errc::connection_refused);
      co_return;
    }
    it->second.stream = std::shared_ptr<Stream>(std::move(*s));
    asio::co_spawn(st->wake.get_executor(), ReadFlow(st, key), asio::detached);
    if (!st->sweeping) {
      st->sweeping = true;
      asio::co_spawn(st->wake.get_executor(), SweepFlows(st), asio::detached);
    }
  } else if (!it->second.stream) {
    co_return;  // still dialling: the datagram is dropped rather than queued without bound
  }
  it->second.last = std::chrono::steady_clock::now();
  std::shared_ptr<Stream> s = it->second.stream;
  if (st->lengthPrefixed) {
    std::string out;
    out.reserve(2 + data.size());
    out.push_back(static_cast<char>(data.size() >> 8));
    out.push_back(static_cast<char>(data.size() & 0xff));
    out.append(data.data(), data.size());
    co_await s->WriteAll(out, ec);
  } else {
    co_await s->WriteAll(data, ec);
  }
}

awaitable<std::size_t> PerDestinationPacketConn::Receive(std::span<char> buf, Destination& from, std::error_code& ec) {
  auto st = state_;
  while (st->ready.empty()) {
    if (st->closed) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    co_await st->wake.async_wait(kUse);
    st->wake.expires_at(asio::steady_timer::time_point::max());
  }
  auto [d, data] = std::move(st->ready.front());
  st->ready.pop_front();
  from = d;
  std::size_t n = std::min(buf.size(), data.size());
  std::memcpy(buf.data(), data.data(), n);
  ec = {};
  co_return n;
}

void PerDestinationPacketConn::Close() {
  if (state_->closed) return;
  state_->closed = true;
  // Readers see their streams fail and drop them; the state stays until the
  // last reader is gone.
  for (auto& [k, f] : state_->flows)
    if (f.stream) f.stream->Close();
  state_->wake.cancel();
  state_->sweep.cancel();
}

}  // namespace qorv::core
