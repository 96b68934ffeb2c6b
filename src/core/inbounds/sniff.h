// Domain sniffing of a client's first bytes, for routing by name.
#pragma once

#include <string>
#include <string_view>

namespace qorv::core {

// The SNI of the TLS ClientHello carried in the CRYPTO frames of the QUIC
// version 1 client Initial packets of one datagram (coalesced packets
// included). The Initial keys follow from the destination connection ID,
// so anyone on the path can read this, and so can we. Empty when the
// datagram is not such a packet, does not decrypt, or the part of the
// ClientHello it holds names no server. Never reads outside the datagram.
std::string SniffQuic(std::string_view datagram);

// The server_name of a ClientHello handshake message (no record header);
// empty if none is found in the bytes given.
std::string ClientHelloSni(std::string_view hello);

}  // namespace qorv::core
