// Pieces shared by the encrypted proxy outbounds (shadowsocks, trojan,
// vless, vmess): server lists from "settings", address encodings, and the
// stream that sends a request header together with the first payload.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/outbounds/outbound.h"

namespace qorv::core {

struct ProxyServer {
  std::string address;
  std::uint16_t port = 0;
  std::string secret;  // password or user id
  std::string method;  // shadowsocks cipher, vmess "security", vless "flow"
};

// "servers" (shadowsocks, trojan) or "vnext" with "users" (vless, vmess);
// secretKey names the member that holds the password or id.
Result<std::vector<ProxyServer>> ParseProxyServers(const json::Value& settings, bool vnext, const char* secretKey,
                                                   const char* methodKey);

// The name TLS checks when the config names none: the servers' address when
// they all share one; empty otherwise, so each connection checks the name of
// the server it reached.
std::string SharedServerAddress(const std::vector<ProxyServer>& servers);

// Dials the servers in order until one answers (connect and transport
// handshake); gives the stream and the index of the server that took it.
// Later entries are fallbacks, never used while an earlier one answers.
struct DialedServer {
  StreamPtr stream;
  std::size_t index = 0;
};
awaitable<Result<DialedServer>> DialInOrder(Dialer& dialer, asio::any_io_executor ex,
                                            const std::vector<ProxyServer>& servers, const std::string& what);

// SOCKS-style address: 1 = IPv4, 3 = name, 4 = IPv6, then the port
// (shadowsocks and trojan).
bool PutSocksAddress(std::string& out, const Destination& d);
// Parses one at the start of data; gives the bytes used or 0 when short or
// malformed.
std::size_t GetSocksAddress(std::string_view data, Destination& d);
// Port first, then 1 = IPv4, 2 = name, 3 = IPv6 (vless, vmess).
bool PutPortThenAddress(std::string& out, const Destination& d);

// Holds a request header until the first payload so both leave in one
// write; if the application waits for the server to speak first, the header
// goes out alone after a short grace period.
class RequestStream final : public Stream {
 public:
  RequestStream(StreamPtr inner, std::string header);
  asio::any_io_executor Executor() override { return inner_->Executor(); }
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override;
  awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) override;
  void ShutdownWrite() override;
  void Close() override {
    inner_->Close();
    sent_.cancel();
    done_.cancel();
  }

 private:
  StreamPtr inner_;
  std::string header_;
  asio::steady_timer sent_;
  asio::steady_timer done_;
  bool inFlight_ = false;
  bool shutdownPending_ = false;
};

// A destination quiet for `idle` gives its stream back (checked every
// `sweepEvery`); the next datagram to it opens a new one.
struct PacketFlowTimes {
  std::chrono::milliseconds idle{std::chrono::minutes(2)};
  std::chrono::milliseconds sweepEvery{std::chrono::seconds(15)};
};

// Datagrams over protocols that bind one stream to one destination (vless,
// vmess): a stream per destination, opened by the first datagram to it.
// Streams read on their own; what they bring waits in one queue for
// Receive. The queue and the streams live in a shared state the readers
// keep alive, so a reader that wakes after Close finds valid memory.
class PerDestinationPacketConn final : public PacketConn {
 public:
  using Opener = std::function<awaitable<Result<StreamPtr>>(asio::any_io_executor, Destination)>;
  // lengthPrefixed: each datagram travels as a 2-byte big-endian length and
  // the bytes; otherwise the stream keeps datagram bounds itself (one read
  // gives one datagram) and maxDatagram bounds what one write may carry.
  PerDestinationPacketConn(asio::any_io_executor ex, Opener open, bool lengthPrefixed, std::size_t maxDatagram,
                           PacketFlowTimes times = {});
  ~PerDestinationPacketConn() override { Close(); }
  awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) override;
  awaitable<std::size_t> Receive(std::span<char> buf, Destination& from, std::error_code& ec) override;
  void Close() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qorv::core
