#include "core/inbounds/common.h"

#include "base/crypto.h"

namespace qorv::core {
using namespace asio::experimental::awaitable_operators;

Result<void> Listener::Listen(asio::io_context& ctx) {
  std::error_code ec;
  auto addr = asio::ip::make_address(listen_, ec);
  if (ec) return Fail("listen_failed", "listen address \"" + listen_ + "\" is not an IP address");
  tcp::endpoint ep(addr, port_);
  auto a = std::make_unique<tcp::acceptor>(ctx);
  a->open(ep.protocol(), ec);
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(1024, ec);
  if (ec) return Fail("listen_failed", "listen " + EndpointText(addr, port_) + ": " + ec.message());
  local_ = a->local_endpoint(ec);
  acceptor_ = std::move(a);
  asio::co_spawn(ctx, Accept(), asio::detached);
  return {};
}

void Listener::Stop() {
  if (!acceptor_) return;
  std::error_code ec;
  acceptor_->close(ec);
}

awaitable<void> Listener::Accept() {
  for (;;) {
    asio::io_context& target = engine_.NextContext();
    auto [ec, sock] = co_await acceptor_->async_accept(target, kUse);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      // Out of descriptors or similar: back off instead of spinning.
      asio::steady_timer t(acceptor_->get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(kUse);
      continue;
    }
    std::error_code oe;
    sock.set_option(tcp::no_delay(true), oe);
    asio::co_spawn(target, serve_(std::move(sock)), asio::detached);
  }
}

bool CheckAccount(const std::vector<Account>& accounts, std::string_view user, std::string_view pass) {
  bool ok = false;
  for (const auto& a : accounts) {
    bool u = ConstantTimeEquals(a.user, user);
    bool p = ConstantTimeEquals(a.pass, pass);
    ok |= (u & p);
  }
  return ok;
}

awaitable<bool> WithDeadline(std::chrono::seconds d, std::function<awaitable<void>()> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  auto which = co_await (op() || t.async_wait(kUse));
  co_return which.index() == 0;
}

}  // namespace qorv::core
