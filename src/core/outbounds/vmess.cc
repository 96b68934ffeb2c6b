// vmess with the AEAD header: an authenticated id from the current time, the
// request header sealed under keys derived from the user id, and the body as
// length-prefixed sealed chunks in both directions.
#include <chrono>
#include <cstring>

#include "base/crypto.h"
#include "core/crypto/aead.h"
#include "core/outbounds/proxy_common.h"
#include "core/outbounds/shadowsocks.h"
#include "core/transport/transport.h"

namespace qorv::core {
namespace {

constexpr std::size_t kMaxPayload = 8192 - crypto::kTagSize;
constexpr std::string_view kIdSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

// Nested HMAC-SHA256: each path element keys an HMAC whose hash is the
// HMAC one level down; the innermost is keyed "VMess AEAD KDF".
std::string NestedHash(const std::vector<std::string_view>& keys, std::size_t level, std::string_view msg) {
  if (level == 0) return crypto::Sha256(msg);
  std::string k(keys[level - 1]);
  if (k.size() > 64) k = NestedHash(keys, level - 1, k);
  k.resize(64, '\0');
  std::string ipad(64, '\0'), opad(64, '\0');
  for (std::size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  std::string inner = NestedHash(keys, level - 1, ipad + std::string(msg));
  return NestedHash(keys, level - 1, opad + inner);
}

}  // namespace

std::string VmessKdf(std::string_view key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return NestedHash(keys, keys.size(), key);
}

namespace {

std::string BodyKey(crypto::Cipher c, const std::string& key16) {
  if (c == crypto::Cipher::kAes128Gcm) return key16;
  std::string a = crypto::Md5(key16);
  return a + crypto::Md5(a);
}

struct BodyNonce {
  std::array<unsigned char, crypto::kNonceSize> bytes{};
  std::uint16_t count = 0;
  explicit BodyNonce(const std::string& iv) { std::memcpy(bytes.data(), iv.data(), crypto::kNonceSize); }
  void Next() {
    bytes[0] = static_cast<unsigned char>(count >> 8);
    bytes[1] = static_cast<unsigned char>(count & 0xff);
    ++count;
  }
};

class VmessStream final : public Stream {
 public:
  VmessStream(StreamPtr inner, crypto::Cipher c, const std::string& key, const std::string& iv, std::size_t rawPrefix,
              unsigned char respV)
      : inner_(std::move(inner)), cipher_(c), enc_(c, BodyKey(c, key)), encNonce_(iv),
        respKey_(crypto::Sha256(key).substr(0, 16)), respIv_(crypto::Sha256(iv).substr(0, 16)),
        dec_(c, BodyKey(c, respKey_)), decNonce_(respIv_), rawPrefix_(rawPrefix), respV_(respV) {}

  asio::any_io_executor Executor() override { return inner_->Executor(); }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

  awaitable<void> WriteAll(std::span<const char> data, std::error_code& ec) override {
    out_.clear();
    std::size_t raw = std::min(rawPrefix_, data.size());
    out_.append(data.data(), raw);
    rawPrefix_ -= raw;
    data = data.subspan(raw);
    std::size_t at = out_.size();
    std::size_t chunks = (data.size() + kMaxPayload - 1) / kMaxPayload;
    out_.resize(at + data.size() + chunks * (2 + crypto::kTagSize));
    for (std::size_t off = 0; off < data.size();) {
      std::size_t n = std::min(kMaxPayload, data.size() - off);
      std::size_t sealed = n + crypto::kTagSize;
      out_[at] = static_cast<char>(sealed >> 8);
      out_[at + 1] = static_cast<char>(sealed & 0xff);
      encNonce_.Next();
      if (!enc_.Seal(encNonce_.bytes, {}, std::string_view(data.data() + off, n), out_.data() + at + 2)) {
        ec = std::make_error_code(std::errc::protocol_error);
        co_return;
      }
      at += 2 + sealed;
      off += n;
    }
    out_.resize(at);
    co_await inner_->WriteAll(out_, ec);
  }

  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    for (;;) {
      if (pendingAt_ < pending_.size()) {
        std::size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
        std::memcpy(buf.data(), pending_.data() + pendingAt_, n);
        pendingAt_ += n;
        ec = {};
        co_return n;
      }
      if (eof_) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (!Step(ec)) co_return 0;
      if (pendingAt_ < pending_.size() || eof_) continue;
      std::size_t have = in_.size();
      in_.resize(have + 65536);
      std::size_t n = co_await inner_->ReadSome(std::span<char>(in_.data() + have, 65536), ec);
      in_.resize(have + n);
      if (ec) co_return 0;
    }
  }

 private:
  // Consumes what it can from in_: the response header first, then one
  // chunk into pending_. False with ec on a broken or forged answer.
  bool Step(std::error_code& ec) {
    auto fail = [&] {
      ec = std::make_error_code(std::errc::permission_denied);
      return false;
    };
    std::string_view in(in_.data() + inAt_, in_.size() - inAt_);
    if (!headerDone_) {
      if (headerLen_ == 0) {
        if (in.size() < 2 + crypto::kTagSize) return true;
        crypto::Aead a(crypto::Cipher::kAes128Gcm, VmessKdf(respKey_, {"AEAD Resp Header Len Key"}).substr(0, 16));
        std::string nonce = VmessKdf(respIv_, {"AEAD Resp Header Len IV"});
        char len[2];
        if (!a.Open(std::span<const unsigned char, 12>(reinterpret_cast<const unsigned char*>(nonce.data()), 12), {},
                    in.substr(0, 2 + crypto::kTagSize), len))
          return fail();
        headerLen_ = static_cast<std::size_t>(static_cast<unsigned char>(len[0]) << 8 | static_cast<unsigned char>(len[1]));
        if (headerLen_ < 4) return fail();
        inAt_ += 2 + crypto::kTagSize;
        in.remove_prefix(2 + crypto::kTagSize);
      }
      if (in.size() < headerLen_ + crypto::kTagSize) return true;
      crypto::Aead a(crypto::Cipher::kAes128Gcm, VmessKdf(respKey_, {"AEAD Resp Header Key"}).substr(0, 16));
      std::string nonce = VmessKdf(respIv_, {"AEAD Resp Header IV"});
      std::string head(headerLen_, '\0');
      if (!a.Open(std::span<const unsigned char, 12>(reinterpret_cast<const unsigned char*>(nonce.data()), 12), {},
                  in.substr(0, headerLen_ + crypto::kTagSize), head.data()))
        return fail();
      if (static_cast<unsigned char>(head[0]) != respV_) return fail();
      headerDone_ = true;
      inAt_ += headerLen_ + crypto::kTagSize;
      in.remove_prefix(headerLen_ + crypto::kTagSize);
    }
    if (in.size() < 2) return Compact();
    std::size_t sealed = static_cast<std::size_t>(static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]));
    if (sealed < crypto::kTagSize) return fail();
    if (in.size() < 2 + sealed) return Compact();
    pending_.resize(sealed - crypto::kTagSize);
    pendingAt_ = 0;
    decNonce_.Next();
    if (!dec_.Open(decNonce_.bytes, {}, in.substr(2, sealed), pending_.data())) return fail();
    inAt_ += 2 + sealed;
    if (pending_.empty()) eof_ = true;  // the empty chunk ends the stream
    return Compact();
  }

  bool Compact() {
    if (inAt_ > 0 && inAt_ >= in_.size() / 2) {
      in_.erase(0, inAt_);
      inAt_ = 0;
    }
    return true;
  }

  StreamPtr inner_;
  crypto::Cipher cipher_;
  crypto::Aead enc_;
  BodyNonce encNonce_;
  std::string respKey_, respIv_;
  crypto::Aead dec_;
  BodyNonce decNonce_;
  std::size_t rawPrefix_;
  unsigned char respV_;
  std::string out_;
  std::string in_;
  std::size_t inAt_ = 0;
  bool headerDone_ = false;
  std::size_t headerLen_ = 0;
  std::string pending_;
  std::size_t pendingAt_ = 0;
  bool eof_ = false;
};

class Vmess final : public Outbound {
 public:
  Vmess(std::string tag, ProxyServer server, std::string cmdKey, crypto::Cipher c, std::unique_ptr<Dialer> d)
      : Outbound(std::move(tag)), server_(std::move(server)), cmdKey_(std::move(cmdKey)), cipher_(c),
        dialer_(std::move(d)) {}

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    auto rnd = RandomBytes(16 + 16 + 1 + 4 + 8);
    if (!rnd) co_return Fail(rnd.error());
    std::string iv = rnd->substr(0, 16), key = rnd->substr(16, 16);
    auto respV = static_cast<unsigned char>((*rnd)[32]);
    std::string h(1, 1);
    h += iv;
    h += key;
    h.push_back(static_cast<char>(respV));
    h.push_back(0x01);  // chunked stream
    h.push_back(static_cast<char>(cipher_ == crypto::Cipher::kAes128Gcm ? 3 : 4));
    h.push_back(0);
    h.push_back(1);  // TCP
    if (!PutPortThenAddress(h, dst)) co_return Fail("bad_destination", "destination cannot be encoded");
    std::uint32_t f = crypto::Fnv1a32(h);
    for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>((f >> (8 * i)) & 0xff));
    std::string sealed = SealHeader(h, rnd->substr(33, 4), rnd->substr(37, 8));
    if (sealed.empty()) co_return Fail("proxy_failed", "vmess header");
    auto s = co_await dialer_->Dial(ex, Destination::FromHost(server_.address, server_.port));
    if (!s) co_return Fail(Error::Wrap("vmess outbound " + Tag(), s.error()));
    std::size_t raw = sealed.size();
    auto vs = std::make_unique<VmessStream>(std::move(*s), cipher_, key, iv, raw, respV);
    co_return StreamPtr(std::make_unique<RequestStream>(std::move(vs), std::move(sealed)));
  }

 private:
  std::string SealHeader(const std::string& h, const std::string& rand4, const std::string& nonce8) const {
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::string id;
    for (int i = 7; i >= 0; --i) id.push_back(static_cast<char>((now >> (8 * i)) & 0xff));
    id += rand4;
    std::uint32_t crc = crypto::Crc32(id);
    for (int i = 3; i >= 0; --i) id.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
    std::string authId = crypto::Aes128EncryptBlock(VmessKdf(cmdKey_, {"AES Auth ID Encryption"}).substr(0, 16), id);
    auto seal = [&](std::string_view keyPath, std::string_view noncePath, std::string_view plain, std::string& out) {
      crypto::Aead a(crypto::Cipher::kAes128Gcm, VmessKdf(cmdKey_, {keyPath, authId, nonce8}).substr(0, 16));
      std::string n = VmessKdf(cmdKey_, {noncePath, authId, nonce8});
      std::size_t at = out.size();
      out.resize(at + plain.size() + crypto::kTagSize);
      return a.Seal(std::span<const unsigned char, 12>(reinterpret_cast<const unsigned char*>(n.data()), 12), authId,
                    plain, out.data() + at);
    };
    std::string out = authId;
    char len[2] = {static_cast<char>(h.size() >> 8), static_cast<char>(h.size() & 0xff)};
    if (!seal("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", std::string_view(len, 2), out))
      return {};
    out += nonce8;
    if (!seal("VMess Header AEAD Key", "VMess Header AEAD Nonce", h, out)) return {};
    return out;
  }

  ProxyServer server_;
  std::string cmdKey_;
  crypto::Cipher cipher_;
  std::unique_ptr<Dialer> dialer_;
};

}  // namespace

StreamPtr NewVmessStream(StreamPtr inner, crypto::Cipher c, const std::string& key16, const std::string& iv16,
                         unsigned char respV) {
  return std::make_unique<VmessStream>(std::move(inner), c, key16, iv16, 0, respV);
}

Result<OutboundPtr> MakeVmess(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps) {
  auto servers = ParseProxyServers(c.settings, true, "id", "security");
  if (!servers) return std::unexpected(servers.error());
  const auto& s = servers->front();
  auto id = crypto::ParseUuid(s.secret);
  if (!id) return Fail("invalid_config", "settings.vnext[0].users[0].id: expected a UUID");
  std::string sec = s.method;
  for (auto& ch : sec) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  crypto::Cipher cipher;
  if (sec.empty() || sec == "auto" || sec == "aes-128-gcm") {
    cipher = crypto::Cipher::kAes128Gcm;
  } else if (sec == "chacha20-poly1305") {
    cipher = crypto::Cipher::kChacha20Poly1305;
  } else {
    return Fail("invalid_config", "settings.vnext[0].users[0].security: \"" + s.method + "\" is not supported");
  }
  auto t = ParseTransport(c.streamSettings.IsNull() ? nullptr : &c.streamSettings, s.address);
  if (!t) return std::unexpected(t.error());
  auto d = MakeTransportDialer(*t, std::move(dialer), deps.log, c.tag, deps.connectSeconds);
  if (!d) return std::unexpected(d.error());
  return std::make_unique<Vmess>(c.tag, s, crypto::Md5(*id + std::string(kIdSalt)), cipher, std::move(*d));
}

Result<void> CheckNoTransport(const OutboundConfig& c) {
  auto t = ParseTransport(c.streamSettings.IsNull() ? nullptr : &c.streamSettings, "");
  if (!t) return std::unexpected(t.error());
  if (!t->Plain())
    return Fail("invalid_config", "streamSettings: TLS or WebSocket is not supported on " + c.protocol + " outbounds");
  return {};
}

}  // namespace qorv::core
