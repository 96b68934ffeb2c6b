// Transports under the proxy protocols: TLS and WebSocket over any Stream.
//
// An outbound's "streamSettings" become a TransportDialer that wraps the
// outbound's own dialer, so every proxy protocol gets TLS and WebSocket the
// same way, and an evasion chain ("dialerProxy" to a fragmenting freedom)
// still sees the ClientHello as the first write.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/outbounds/outbound.h"

namespace qorv::core {

// Where tests put an extra trusted CA (PEM file). Only read when set; the
// system trust store always stays in force beside it.
inline constexpr const char* kExtraCaEnv = "QORVS_CORE_EXTRA_CA_FILE";

struct TlsSettings {
  bool enabled = false;
  std::string serverName;          // SNI and the name the certificate must carry
  std::vector<std::string> alpn;
  bool allowInsecure = false;
  std::vector<std::string> pinnedSha256;  // raw 32-byte digests of the leaf certificate
};

struct WsSettings {
  bool enabled = false;
  std::string path = "/";
  std::string host;  // Host header; the TLS name or server address when empty
  std::vector<std::pair<std::string, std::string>> headers;
};

struct TransportSettings {
  std::string network = "tcp";
  TlsSettings tls;
  WsSettings ws;
  bool Plain() const { return !tls.enabled && !ws.enabled && network != "hysteria"; }
};

// Reads "streamSettings" (may be null). Fails with a message naming what we
// do not support ("reality", "grpc", ...); serverAddress fills the TLS name
// when the config gives none and the address is a name.
Result<TransportSettings> ParseTransport(const json::Value* streamSettings, const std::string& serverAddress);

class Logger;

// Opens TLS and/or WebSocket over whatever the inner dialer gives back.
// Shared by both io threads: it holds only immutable state (the TLS context).
Result<std::unique_ptr<Dialer>> MakeTransportDialer(const TransportSettings& t, std::unique_ptr<Dialer> inner,
                                                    Logger* log, const std::string& tag, std::uint32_t seconds);

// Client side of TLS over an established stream; the handshake is done when
// this returns a stream.
struct TlsContext;
Result<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsSettings& s);
awaitable<Result<StreamPtr>> TlsHandshake(std::shared_ptr<TlsContext> ctx, StreamPtr inner, std::string_view host);
// Whether a stream from TlsHandshake opens the server's records itself (TLS
// 1.3) rather than through OpenSSL.
bool TlsOpensRecordsItself(Stream& s);
// Whether a stream from TlsHandshake resumed an earlier session.
bool TlsResumed(Stream& s);
// How many server chains the context has verified in full; a chain verified
// shortly before for the same name is not counted again.
std::uint64_t TlsChainVerifications(const TlsContext& ctx);
// How many connections sent a ClientHello made ahead of them.
std::uint64_t TlsReadyHellosSent(const TlsContext& ctx);

// WebSocket client handshake over an established stream (RFC 6455); binary
// frames carry the bytes afterwards.
awaitable<Result<StreamPtr>> WsHandshake(StreamPtr inner, const WsSettings& s, const std::string& host);

// The frame reader alone over an inner stream (fuzzing).
StreamPtr NewWsStream(StreamPtr inner, std::string leftover);

}  // namespace qorv::core
