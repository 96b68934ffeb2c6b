// What proxy servers send back, fed to our client streams: shadowsocks
// chunks, WebSocket frames, the vless and vmess response headers, and SOCKS
// addresses of UDP answers. The first byte picks the reader.
#include <cstring>

#include "core/outbounds/proxy_common.h"
#include "core/outbounds/shadowsocks.h"
#include "core/test_peers.h"
#include "core/transport/transport.h"

namespace {
using namespace qorv::core;

awaitable<void> Drain(StreamPtr s) {
  std::vector<char> buf(4096);
  for (int i = 0; i < 100000; ++i) {
    std::error_code ec;
    co_await s->ReadSome(buf, ec);
    if (ec) break;
  }
}

// A response header that authenticates for the key and iv below, so the
// body readers behind it see the fuzzed bytes.
std::string VmessResponseHead(unsigned char respV) {
  const std::string respKey = crypto::Sha256(std::string(16, 'k')).substr(0, 16);
  const std::string respIv = crypto::Sha256(std::string(16, 'i')).substr(0, 16);
  auto seal = [&](const char* keyPath, const char* ivPath, std::string_view plain) {
    crypto::Aead a(crypto::Cipher::kAes128Gcm, VmessKdf(respKey, {keyPath}).substr(0, 16));
    std::string nonce = VmessKdf(respIv, {ivPath});
    std::string out(plain.size() + crypto::kTagSize, '\0');
    a.Seal(std::span<const unsigned char, 12>(reinterpret_cast<const unsigned char*>(nonce.data()), 12), {}, plain,
           out.data());
    return out;
  };
  const char head[4] = {static_cast<char>(respV), 0, 0, 0};
  return seal("AEAD Resp Header Len Key", "AEAD Resp Header Len IV", std::string_view("\0\4", 2)) +
         seal("AEAD Resp Header Key", "AEAD Resp Header IV", std::string_view(head, 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // vmess bodies (plain chunks, bare stream) behind a header that passes.
  static const std::string head = VmessResponseHead(7);
  std::string withHead;
  if (data[0] % 7 == 4 || data[0] % 7 == 5) {
    withHead = head + std::string(in);
    in = withHead;
  }
  asio::io_context io;
  // Pieces of varying size, so every reader meets its input split anywhere.
  auto inner = std::make_unique<testing::PiecesStream>(io.get_executor(), std::string(in),
                                                       [](std::size_t at, std::size_t) { return 1 + at * 7919 % 700; });
  StreamPtr s;
  static const SsKey key = *MakeSsKey("aes-128-gcm", "fuzz");
  switch (data[0] % 7) {
    case 0: s = NewSsStream(std::move(inner), key, std::string(16, 's')); break;
    case 1: s = NewWsStream(std::move(inner), {}); break;
    case 2: s = NewVlessStream(std::move(inner)); break;
    case 3: s = NewVmessStream(std::move(inner), VmessBody::kAes128Gcm, std::string(16, 'k'), std::string(16, 'i'), 7); break;
    case 4: s = NewVmessStream(std::move(inner), VmessBody::kPlainChunks, std::string(16, 'k'), std::string(16, 'i'), 7); break;
    case 5: s = NewVmessStream(std::move(inner), VmessBody::kRaw, std::string(16, 'k'), std::string(16, 'i'), 7); break;
    default: {
      Destination d;
      GetSocksAddress(in, d);
      return 0;
    }
  }
  asio::co_spawn(io, Drain(std::move(s)), asio::detached);
  io.run();
  return 0;
}
