// Pieces shared by the listening inbounds.
#pragma once

#include "core/engine.h"
#include "core/inbounds/guard.h"

namespace qorv::core {

// Accepts connections and runs `serve` for each as its own coroutine.
// Where the system lets several sockets share a port, every io context gets
// its own listening socket and serves what it accepts itself: the kernel
// spreads the connections, and none is handed from one thread to another
// (a wake-up of the other thread and a lock per connection). Otherwise one
// socket accepts and hands the connections out in turn.
class Listener {
 public:
  // The client's address comes from the accept itself.
  using Serve = std::function<awaitable<void>(tcp::socket, tcp::endpoint remote)>;
  Listener(Engine& engine, std::string listen, std::uint16_t port, Serve serve)
      : engine_(engine), listen_(std::move(listen)), port_(port), serve_(std::move(serve)) {}
  Result<void> Listen(asio::io_context& home);
  // Closes the listening sockets of `ctx`.
  void Stop(asio::io_context& ctx);
  tcp::endpoint Local() const { return local_; }

 private:
  struct Socket {
    asio::io_context* ctx;
    std::unique_ptr<tcp::acceptor> acceptor;
  };
  awaitable<void> Accept(Socket& s, bool handOut);
  Engine& engine_;
  std::string listen_;
  std::uint16_t port_;
  Serve serve_;
  std::vector<Socket> sockets_;
  tcp::endpoint local_;
};

// Writes a warning unless `kind` had one a moment ago (see FailureLog).
void WarnBounded(Logger& log, FailureLog& kind, std::string text);

// Checks a user and password against the accounts without an early exit.
bool CheckAccount(const std::vector<Account>& accounts, std::string_view user, std::string_view pass);

// Runs `op`, which works on `s` alone, with a deadline; false when the
// deadline came first: `s` is then closed, which ends `op`.
awaitable<bool> WithDeadline(Stream& s, std::chrono::seconds d, std::function<awaitable<void>()> op);

}  // namespace qorv::core
