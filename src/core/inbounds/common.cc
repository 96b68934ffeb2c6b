/*
 * Opens an inbound's listening sockets, accepts on them and starts one serving coroutine per
 * connection; next to that it holds helpers for bounded warnings, account checks and deadlines.
 * Listen fills sockets_ completely before it spawns the Accept loops, because each loop keeps a
 * reference to its element and a growing vector would move it. Stop closes one context's
 * acceptors, which ends their loops.
 */
#include "core/inbounds/common.h"

#include "base/crypto.h"
#include "core/watch.h"

namespace qorv::core {

namespace {

// Each step runs only while ec is clear, so a null result leaves the first failure in ec for the
// caller to report.
std::unique_ptr<tcp::acceptor> OpenAcceptor(asio::io_context& ctx, const tcp::endpoint& ep, bool share,
                                            std::error_code& ec) {
  auto a = std::make_unique<tcp::acceptor>(ctx);
  a->open(ep.protocol(), ec);
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
#ifdef SO_REUSEPORT
  // Has to come before bind, which is where the system decides whether the port can be shared.
  if (!ec && share) a->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
#endif
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(1024, ec);
  if (ec) return nullptr;
  return a;
}

}  // namespace

Result<void> Listener::Listen(asio::io_context& home) {
  std::error_code ec;
  auto addr = asio::ip::make_address(listen_, ec);
  if (ec) return Fail(codes::kListenFailed, "listen address \"" + listen_ + "\" is not an IP address");
  tcp::endpoint ep(addr, port_);
  auto failed = [&] { return Fail(codes::kListenFailed, "listen " + EndpointText(addr, port_) + ": " + ec.message()); };
  const auto contexts = engine_.Contexts();
#ifdef SO_REUSEPORT
  bool share = contexts.size() > 1;
#else
  bool share = false;
#endif
  // Port 0 lets the system pick a free port, so there is nothing to probe.
  if (share && port_ != 0) {
    // Sharing sockets may join those of another program on the same port
    // (a core that has not exited yet) and split the connections with it.
    // A socket that does not share tells whether the port is free.
    tcp::acceptor probe(home);
    probe.open(ep.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(ep, ec);
    // The close gets its own error code so that a failed bind stays in ec for the check below.
    std::error_code ignored;
    probe.close(ignored);
    if (ec) return failed();
  }
  auto first = OpenAcceptor(home, ep, share, ec);
  if (!first) return failed();
  local_ = first->local_endpoint(ec);
  sockets_.push_back({&home, std::move(first)});
  if (share) {
    // With port_ 0 each bind would get a different port, so the others use the one the first
    // socket was given.
    const tcp::endpoint taken(addr, local_.port());
    for (asio::io_context* ctx : contexts) {
      if (ctx == &home) continue;
      auto more = OpenAcceptor(*ctx, taken, true, ec);
      if (!more) {
        sockets_.resize(1);  // one socket that hands connections out still serves
        break;
      }
      sockets_.push_back({ctx, std::move(more)});
    }
  }
  // Also true when a further socket failed to open and the list was cut back to one.
  const bool handOut = sockets_.size() == 1;
  for (auto& s : sockets_) asio::co_spawn(*s.ctx, Accept(s, handOut), asio::detached);
  return {};
}

void Listener::Stop(asio::io_context& ctx) {
  std::error_code ec;
  for (auto& s : sockets_)
    if (s.ctx == &ctx) s.acceptor->close(ec);
}

awaitable<void> Listener::Accept(Socket& s, bool handOut) {
  tcp::acceptor& a = *s.acceptor;
  for (;;) {
    asio::io_context& target = handOut ? engine_.NextContext() : *s.ctx;
    tcp::endpoint remote;
    auto [ec, sock] = co_await a.async_accept(target, remote, kUse);
    if (ec) {
      if (ec == asio::error::operation_aborted || !a.is_open()) co_return;
      // Out of descriptors or similar: back off instead of spinning.
      asio::steady_timer t(*s.ctx, std::chrono::milliseconds(50));
      co_await t.async_wait(kUse);
      continue;
    }
    std::error_code oe;
    sock.set_option(tcp::no_delay(true), oe);
    asio::co_spawn(target, serve_(std::move(sock), remote), asio::detached);
  }
}

void WarnBounded(Logger& log, FailureLog& kind, std::string text) {
  auto v = kind.Note(std::chrono::steady_clock::now());
  if (!v.log) return;
  if (v.unlogged) text += " (and " + std::to_string(v.unlogged) + " more not logged since the last such line)";
  log.Write(LogLevel::kWarning, text);
}

bool CheckAccount(const std::vector<Account>& accounts, std::string_view user, std::string_view pass) {
  // The loop goes on after a match, so its length does not tell which account fitted; an empty
  // list yields false.
  bool ok = false;
  for (const auto& a : accounts) {
    bool u = ConstantTimeEquals(a.user, user);
    bool p = ConstantTimeEquals(a.pass, pass);
    ok |= (u & p);
  }
  return ok;
}

awaitable<bool> WithDeadline(Stream& s, std::chrono::seconds d, std::function<awaitable<void>()> op) {
  Watch deadline(s.Executor(), d, [&] {
    s.Close();
    return false;
  });
  co_await op();
  co_return !deadline.Expired();
}

}  // namespace qorv::core
