// The encrypted proxy outbounds and the key material they derive once per
// instance (never per connection).
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/crypto/aead.h"
#include "core/outbounds/outbound.h"

namespace qorv::core {

struct SsKey {
  crypto::Cipher cipher = crypto::Cipher::kAes256Gcm;
  std::string master;
};
Result<SsKey> MakeSsKey(std::string_view method, std::string_view password);

Result<OutboundPtr> MakeShadowsocks(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps);
Result<OutboundPtr> MakeTrojan(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps);
// Hysteria 2 over QUIC; builds without QUIC support refuse it.
Result<OutboundPtr> MakeHysteria(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps);
Result<OutboundPtr> MakeVless(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps);
Result<OutboundPtr> MakeVmess(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps);
// The client streams alone over an inner stream, so the code that reads
// what a peer sends can be fuzzed without a server.
StreamPtr NewSsStream(StreamPtr inner, const SsKey& key, std::string salt);
StreamPtr NewVlessStream(StreamPtr inner);
// How a vmess body travels: sealed chunks under the "security" cipher, plain
// chunks ("none"), or the bare stream ("zero").
enum class VmessBody : unsigned char { kAes128Gcm, kChacha20Poly1305, kPlainChunks, kRaw };
StreamPtr NewVmessStream(StreamPtr inner, VmessBody body, const std::string& key16, const std::string& iv16,
                         unsigned char respV);

// The nested-HMAC key derivation of the vmess AEAD headers.
std::string VmessKdf(std::string_view key, std::initializer_list<std::string_view> path);

// Stream settings on outbounds that do not speak through a transport
// (freedom, blackhole, dns) must not ask for one we would silently skip.
Result<void> CheckNoTransport(const OutboundConfig& c);

}  // namespace qorv::core
