// Hysteria 2 framing, apart from QUIC: the TCP request and response at the
// head of each stream, the UDP messages carried in QUIC datagrams (with
// their fragments), and the bandwidth texts of "hysteriaSettings".
// Pure functions over bytes, so the parsers of what the server sends can be
// tested as tables and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::core::hysteria {

// QUIC variable-length integers (RFC 9000, 16).
void PutVarint(std::string& out, std::uint64_t v);
// Reads one at `pos`, moving it on; false when the bytes end first.
bool GetVarint(std::string_view in, std::size_t& pos, std::uint64_t& v);

inline constexpr std::uint64_t kTcpRequestId = 0x401;
inline constexpr std::size_t kMaxAddress = 2048;
inline constexpr std::size_t kMaxMessage = 2048;
inline constexpr std::size_t kMaxPadding = 4096;

// The head of a TCP stream: request id, "host:port", random padding.
std::string TcpRequest(std::string_view address, std::size_t paddingLength);

struct TcpResponse {
  bool ok = false;
  std::string message;
};
// How much of `in` the server's response takes: >0 the bytes used (the
// stream's data follows), 0 when more bytes are needed; kMalformed when the
// bytes cannot be a response.
inline constexpr std::size_t kMalformed = static_cast<std::size_t>(-1);
std::size_t ParseTcpResponse(std::string_view in, TcpResponse& out);

struct UdpMessage {
  std::uint32_t session = 0;
  std::uint16_t packet = 0;
  std::uint8_t fragment = 0;
  std::uint8_t fragments = 1;
  std::string address;       // "host:port"
  std::string_view payload;  // into the parsed bytes
};
bool ParseUdpMessage(std::string_view in, UdpMessage& out);

// One datagram as one or more messages, each at most maxMessage bytes; empty
// when even one byte of payload per message does not fit, or more than 255
// fragments would be needed.
std::vector<std::string> EncodeUdp(std::uint32_t session, std::uint16_t packet, std::string_view address,
                                   std::string_view payload, std::size_t maxMessage);

// Puts fragmented datagrams back together. Holds a few packets at a time;
// the oldest unfinished one gives way to a new one, since a lost fragment
// means its packet is gone anyway.
class Reassembler {
 public:
  // The whole payload once every fragment of its packet is in; a message
  // that is not fragmented comes straight back.
  std::optional<std::string> Add(const UdpMessage& m);

 private:
  struct Partial {
    std::uint16_t packet = 0;
    std::uint8_t count = 0;
    std::uint8_t have = 0;
    std::vector<std::optional<std::string>> parts;
  };
  static constexpr std::size_t kKeep = 8;
  std::deque<Partial> partial_;
};

// "100 mbps", "20 MB", "1g", "1000000" (bits per second when no unit) into
// bytes per second; nullopt for text that is none of these. "0" and "" are 0.
std::optional<std::uint64_t> ParseBandwidth(std::string_view text);

}  // namespace qorv::core::hysteria
