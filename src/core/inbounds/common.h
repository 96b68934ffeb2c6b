// Pieces shared by the listening inbounds.
#pragma once

#include "core/engine.h"

namespace qorv::core {

// Accepts on one context and hands each socket to the next io context, where
// `serve` runs as its own coroutine.
class Listener {
 public:
  using Serve = std::function<awaitable<void>(tcp::socket)>;
  Listener(Engine& engine, std::string listen, std::uint16_t port, Serve serve)
      : engine_(engine), listen_(std::move(listen)), port_(port), serve_(std::move(serve)) {}
  Result<void> Listen(asio::io_context& ctx);
  void Stop();
  tcp::endpoint Local() const { return local_; }

 private:
  awaitable<void> Accept();
  Engine& engine_;
  std::string listen_;
  std::uint16_t port_;
  Serve serve_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  tcp::endpoint local_;
};

// Checks a user and password against the accounts without an early exit.
bool CheckAccount(const std::vector<Account>& accounts, std::string_view user, std::string_view pass);

// Runs `op` with a deadline; false when the deadline came first (op is then
// cancelled and the stream closed by the caller).
awaitable<bool> WithDeadline(std::chrono::seconds d, std::function<awaitable<void>()> op);

}  // namespace qorv::core
