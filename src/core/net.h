// Shared networking vocabulary of the engine: the Asio flavour we use, the
// completion token that turns errors into values, and the destination record
// that travels from an inbound through the router to an outbound.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace qorv::core {

using asio::awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Every asynchronous call in the engine completes with (error_code, ...)
// tuples: the data path never throws.
inline constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

enum class Network : unsigned char { kTcp, kUdp };

// Where a connection or datagram wants to go. Either a domain name (host) or
// an address (ip) is set; sniffing and resolution may fill the other one.
struct Destination {
  std::string host;                      // domain name, lower case, no brackets
  std::optional<asio::ip::address> ip;   // set when known
  std::uint16_t port = 0;

  bool HasDomain() const { return !host.empty(); }
  // "host:port" or "ip:port" ("[v6]:port"); the domain wins when both are set.
  std::string Text() const;
  static Destination FromEndpoint(const asio::ip::address& a, std::uint16_t port) {
    Destination d;
    d.ip = a;
    d.port = port;
    return d;
  }
  // Parses a literal address into ip, anything else into host.
  static Destination FromHost(std::string_view host, std::uint16_t port);
};

std::string EndpointText(const asio::ip::address& a, std::uint16_t port);

}  // namespace qorv::core
