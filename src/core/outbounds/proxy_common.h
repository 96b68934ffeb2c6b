// Pieces shared by the encrypted proxy outbounds (shadowsocks, trojan,
// vless, vmess): server lists from "settings", address encodings, and the
// stream that sends a request header together with the first payload.
#pragma once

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

}  // namespace qorv::core
