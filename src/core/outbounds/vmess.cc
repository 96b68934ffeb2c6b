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

// Seals a request header under keys derived from the user id, then carries the body as
// length-prefixed chunks, plain or sealed, or as raw bytes. The factory turns each configured user
// into a command key and a body mode. Opening a connection dials a server, draws fresh random
// keys, and stacks a request-writing stream on a chunking stream that lets the sealed header
// through untouched. Reads first authenticate the response header, then unpack one chunk at a time
// into a pending buffer. Both directions count chunks to form nonces, so chunks must be handled
// strictly in order.
constexpr std::size_t kMaxPayload = 8192 - crypto::kTagSize;
// Appended to the 16 UUID bytes before the MD5 that gives the command key. The server derives the
// same key, so this text must not change.
constexpr std::string_view kIdSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

// Nested HMAC-SHA256: each path element keys an HMAC whose hash is the
// HMAC one level down; the innermost is keyed "VMess AEAD KDF".
std::string NestedHash(const std::vector<std::string_view>& keys, std::size_t level, std::string_view msg) {
  // Level 0 is plain SHA-256. Each level above calls the one below twice, so a path of three
  // elements plus the fixed first key costs at least 16 SHA-256 calls.
  if (level == 0) return crypto::Sha256(msg);
  std::string k(keys[level - 1]);
  // As in ordinary HMAC, a key longer than the 64-byte block is hashed first, here with the hash
  // of the level below; shorter keys are padded with zeros.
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

// The key argument is the message of the outermost HMAC, and the last path element is that HMAC's
// key. The result has 32 bytes, of which callers take the first 16 as an AES key or the first 12
// as a nonce.
std::string VmessKdf(std::string_view key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return NestedHash(keys, keys.size(), key);
}

namespace {

// An empty result stands for both unsealed modes and leaves the stream without ciphers.
std::optional<crypto::Cipher> Sealed(VmessBody b) {
  if (b == VmessBody::kAes128Gcm) return crypto::Cipher::kAes128Gcm;
  if (b == VmessBody::kChacha20Poly1305) return crypto::Cipher::kChacha20Poly1305;
  return std::nullopt;
}

// ChaCha20-Poly1305 needs 32 key bytes, so the 16 given are stretched to MD5(key) followed by
// MD5(MD5(key)).
std::string BodyKey(crypto::Cipher c, const std::string& key16) {
  if (c == crypto::Cipher::kAes128Gcm) return key16;
  std::string a = crypto::Md5(key16);
  return a + crypto::Md5(a);
}

// The chunk number overwrites the first two bytes of the IV, high byte first, and the rest stays
// fixed. The IV passed in must hold at least kNonceSize bytes.
struct BodyNonce {
  std::array<unsigned char, crypto::kNonceSize> bytes{};
  std::uint16_t count = 0;
  explicit BodyNonce(const std::string& iv) { std::memcpy(bytes.data(), iv.data(), crypto::kNonceSize); }
  // Call once before each chunk: the first call writes 0, the second 1. Both ends must count alike
  // or the next chunk fails to open.
  void Next() {
    bytes[0] = static_cast<unsigned char>(count >> 8);
    bytes[1] = static_cast<unsigned char>(count & 0xff);
    ++count;
  }
};

// Turns one inner stream into a vmess body in both directions. Writing uses the request key and
// IV; reading uses the first 16 bytes of their SHA-256 hashes, so the two directions never share a
// key by construction.
class VmessStream final : public Stream {
 public:
  // decNonce_ is built from respIv_, which works because respIv_ is declared before it. rawPrefix
  // is the number of opening bytes to send unchanged.
  VmessStream(StreamPtr inner, VmessBody body, const std::string& key, const std::string& iv, std::size_t rawPrefix,
              unsigned char respV)
      : inner_(std::move(inner)), body_(body), encNonce_(iv), respKey_(crypto::Sha256(key).substr(0, 16)),
        respIv_(crypto::Sha256(iv).substr(0, 16)), decNonce_(respIv_), rawPrefix_(rawPrefix), respV_(respV) {
    if (auto c = Sealed(body)) {
      enc_.emplace(*c, BodyKey(*c, key));
      dec_.emplace(*c, BodyKey(*c, respKey_));
    }
  }

  asio::any_io_executor Executor() override { return inner_->Executor(); }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

  awaitable<void> WriteAll(std::span<const char> data, std::error_code& ec) override {
    // A raw body needs no framing, so the header and the data go through as they are.
    if (body_ == VmessBody::kRaw) {
      rawPrefix_ -= std::min(rawPrefix_, data.size());
      co_return co_await inner_->WriteAll(data, ec);
    }
    const std::size_t tag = enc_ ? crypto::kTagSize : 0;
    out_.clear();
    // The header is already sealed and must not be sealed again as a chunk. The count runs down
    // across calls, so the header may arrive in several writes or together with the first data.
    std::size_t raw = std::min(rawPrefix_, data.size());
    out_.append(data.data(), raw);
    rawPrefix_ -= raw;
    data = data.subspan(raw);
    std::size_t at = out_.size();
    // Rounds up: 20000 bytes with a 16-byte tag make chunks of 8176, 8176 and 3648. Empty data
    // makes no chunk, which matters because an empty chunk would tell the peer that the stream has
    // ended.
    std::size_t chunks = (data.size() + kMaxPayload - 1) / kMaxPayload;
    ResizeForOverwrite(out_, at + data.size() + chunks * (2 + tag));
    for (std::size_t off = 0; off < data.size();) {
      std::size_t n = std::min(kMaxPayload, data.size() - off);
      // The length prefix counts the tag as well as the payload, but not its own two bytes.
      std::size_t sealed = n + tag;
      out_[at] = static_cast<char>(sealed >> 8);
      out_[at + 1] = static_cast<char>(sealed & 0xff);
      if (!enc_) {
        std::memcpy(out_.data() + at + 2, data.data() + off, n);
      } else {
        encNonce_.Next();
        if (!enc_->Seal(encNonce_.bytes, {}, std::string_view(data.data() + off, n), out_.data() + at + 2)) {
          ec = std::make_error_code(std::errc::protocol_error);
          co_return;
        }
      }
      at += 2 + sealed;
      off += n;
    }
    out_.resize(at);
    co_await inner_->WriteAll(out_, ec);
  }

  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    for (;;) {
      // A chunk may be larger than the caller's buffer, so what is left over is served before
      // anything new is parsed.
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
      // Past the header a raw body is the inner stream itself.
      if (headerDone_ && body_ == VmessBody::kRaw && inAt_ == in_.size())
        co_return co_await inner_->ReadSome(buf, ec);
      // Buffered bytes are tried before the network, since one read may have brought several
      // chunks and waiting for more could stall on data already here.
      if (!Step(ec)) co_return 0;
      if (pendingAt_ < pending_.size() || eof_) continue;
      std::size_t have = in_.size();
      // Reads behind the unconsumed bytes, then trims to what arrived, so a header or chunk split
      // between reads is joined in in_.
      ResizeForOverwrite(in_, have + 65536);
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
      // Zero means the length has not been opened yet. Values below 4 are refused further down, so
      // a stored length cannot be mistaken for that state.
      if (headerLen_ == 0) {
        // True without new pending data asks ReadSome to fetch more bytes.
        if (in.size() < 2 + crypto::kTagSize) return true;
        crypto::Aead a(crypto::Cipher::kAes128Gcm, VmessKdf(respKey_, {"AEAD Resp Header Len Key"}).substr(0, 16));
        std::string nonce = VmessKdf(respIv_, {"AEAD Resp Header Len IV"});
        char len[2];
        if (!a.Open(std::span<const unsigned char, 12>(reinterpret_cast<const unsigned char*>(nonce.data()), 12), {},
                    in.substr(0, 2 + crypto::kTagSize), len))
          return fail();
        headerLen_ = static_cast<std::size_t>(static_cast<unsigned char>(len[0]) << 8 | static_cast<unsigned char>(len[1]));
        if (headerLen_ < 4) return fail();
        // The length is consumed at once, so a later call resumes at the header itself. The local
        // view has to move together with inAt_.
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
      // The server must echo the random byte from our request, which ties this answer to it.
      if (static_cast<unsigned char>(head[0]) != respV_) return fail();
      headerDone_ = true;
      inAt_ += headerLen_ + crypto::kTagSize;
      in.remove_prefix(headerLen_ + crypto::kTagSize);
    }
    if (body_ == VmessBody::kRaw) {
      // Bytes that came in with the header already belong to the body. They are copied before in_
      // is cleared, because the view points into it.
      pending_.assign(in);
      pendingAt_ = 0;
      in_.clear();
      inAt_ = 0;
      return true;
    }
    const std::size_t tag = dec_ ? crypto::kTagSize : 0;
    if (in.size() < 2) return Compact();
    std::size_t sealed = static_cast<std::size_t>(static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]));
    // Without this check the subtraction below would wrap around to a huge size.
    if (sealed < tag) return fail();
    if (in.size() < 2 + sealed) return Compact();
    pending_.resize(sealed - tag);
    pendingAt_ = 0;
    if (!dec_) {
      std::memcpy(pending_.data(), in.data() + 2, sealed);
    } else {
      // The counter advances only once the whole chunk is buffered. Advancing it earlier would use
      // up a nonce on each retry of a partial chunk.
      decNonce_.Next();
      if (!dec_->Open(decNonce_.bytes, {}, in.substr(2, sealed), pending_.data())) return fail();
    }
    inAt_ += 2 + sealed;
    if (pending_.empty()) eof_ = true;  // the empty chunk ends the stream
    return Compact();
  }

  bool Compact() {
    // Erasing only when at least half is consumed keeps the cost of moving bytes in proportion to
    // the bytes read: 100 consumed of 300 stay, 150 of 300 are erased. It invalidates views into
    // in_, so Step calls it last.
    if (inAt_ > 0 && inAt_ >= in_.size() / 2) {
      in_.erase(0, inAt_);
      inAt_ = 0;
    }
    return true;
  }

  StreamPtr inner_;
  VmessBody body_;
  std::optional<crypto::Aead> enc_;
  BodyNonce encNonce_;
  std::string respKey_, respIv_;
  std::optional<crypto::Aead> dec_;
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

constexpr char kTcp = 1;
constexpr char kUdp = 2;

// The header's security values: AES-128-GCM 3, ChaCha20-Poly1305 4, none 5
// ("zero" is none without chunks).
unsigned char SecurityByte(VmessBody b) {
  switch (b) {
    case VmessBody::kAes128Gcm: return 3;
    case VmessBody::kChacha20Poly1305: return 4;
    // Plain chunks and the raw body share this value; the option byte in the request header tells
    // them apart.
    default: return 5;
  }
}

// Pairs each server with a user by index, so servers_ and users_ must have the same length and
// order.
class Vmess final : public Outbound {
 public:
  struct User {
    std::string cmdKey;
    VmessBody body;
  };
  Vmess(std::string tag, std::vector<ProxyServer> servers, std::vector<User> users, std::unique_ptr<Dialer> d)
      : Outbound(std::move(tag)), servers_(std::move(servers)), users_(std::move(users)), dialer_(std::move(d)) {}

  bool DialConfirmsDestination() const override { return false; }

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    return Open(std::move(ex), std::move(dst), kTcp);
  }

  // A stream per destination; each datagram is one body chunk.
  awaitable<Result<PacketConnPtr>> DialUdp(asio::any_io_executor ex) override {
    co_return PacketConnPtr(std::make_unique<PerDestinationPacketConn>(
        ex, [this](asio::any_io_executor e, Destination d) { return Open(std::move(e), std::move(d), kUdp); }, false,
        kMaxPayload));
  }

 private:
  // The dial comes first because the server that answers decides which user's key and body mode
  // the header needs.
  awaitable<Result<StreamPtr>> Open(asio::any_io_executor ex, Destination dst, char command) {
    auto s = co_await DialInOrder(*dialer_, ex, servers_, "vmess outbound " + Tag());
    if (!s) co_return Fail(s.error());
    // A copy, so the change for UDP below affects this stream alone.
    User user = users_[s->index];
    // A raw body has no boundaries to keep datagrams apart, so "zero" users
    // send theirs as unsealed chunks; the header tells the server which.
    if (command == kUdp && user.body == VmessBody::kRaw) user.body = VmessBody::kPlainChunks;
    // One draw of 45 bytes is cut up as IV 0-15, body key 16-31, response byte 32, random part of
    // the authenticated id 33-36, and header nonce 37-44.
    auto rnd = RandomBytes(16 + 16 + 1 + 4 + 8);
    if (!rnd) co_return Fail(rnd.error());
    std::string iv = rnd->substr(0, 16), key = rnd->substr(16, 16);
    auto respV = static_cast<unsigned char>((*rnd)[32]);
    std::string h(1, 1);
    h += iv;
    h += key;
    h.push_back(static_cast<char>(respV));
    h.push_back(user.body == VmessBody::kRaw ? 0x00 : 0x01);  // chunked stream unless "zero"
    h.push_back(static_cast<char>(SecurityByte(user.body)));
    h.push_back(0);
    h.push_back(command);
    if (!PutPortThenAddress(h, dst)) co_return Fail(codes::kBadDestination, "destination cannot be encoded");
    // The checksum covers everything before it and is appended high byte first, so no field may be
    // added to h after this point.
    std::uint32_t f = crypto::Fnv1a32(h);
    for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>((f >> (8 * i)) & 0xff));
    std::string sealed = SealHeader(user.cmdKey, h, rnd->substr(33, 4), rnd->substr(37, 8));
    if (sealed.empty()) co_return Fail(codes::kProxyFailed, "vmess header");
    // Taken before sealed is moved away. It tells the stream how many leading bytes to pass
    // through unsealed.
    std::size_t raw = sealed.size();
    auto vs = std::make_unique<VmessStream>(std::move(s->stream), user.body, key, iv, raw, respV);
    co_return StreamPtr(std::make_unique<RequestStream>(std::move(vs), std::move(sealed)));
  }

  // Lays out the 16-byte id, the sealed two-byte length, the 8-byte nonce and the sealed header.
  // With 16-byte tags, a 49-byte header gives 16 + 18 + 8 + 49 + 16 = 107 bytes. An empty result
  // means that sealing failed.
  std::string SealHeader(const std::string& cmdKey, const std::string& h, const std::string& rand4,
                         const std::string& nonce8) const {
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::string id;
    for (int i = 7; i >= 0; --i) id.push_back(static_cast<char>((now >> (8 * i)) & 0xff));
    id += rand4;
    // Eight bytes of time and four random ones, closed by their CRC-32, fill exactly the one
    // 16-byte block that AES encrypts.
    std::uint32_t crc = crypto::Crc32(id);
    for (int i = 3; i >= 0; --i) id.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
    std::string authId = crypto::Aes128EncryptBlock(VmessKdf(cmdKey, {"AES Auth ID Encryption"}).substr(0, 16), id);
    // Keys and nonces depend on the id and nonce8, so each request gets its own. The id is also
    // authenticated as associated data, which binds both sealed parts to it.
    auto seal = [&](std::string_view keyPath, std::string_view noncePath, std::string_view plain, std::string& out) {
      crypto::Aead a(crypto::Cipher::kAes128Gcm, VmessKdf(cmdKey, {keyPath, authId, nonce8}).substr(0, 16));
      std::string n = VmessKdf(cmdKey, {noncePath, authId, nonce8});
      std::size_t at = out.size();
      out.resize(at + plain.size() + crypto::kTagSize);
      return a.Seal(std::span<const unsigned char, 12>(reinterpret_cast<const unsigned char*>(n.data()), 12), authId,
                    plain, out.data() + at);
    };
    std::string out = authId;
    char len[2] = {static_cast<char>(h.size() >> 8), static_cast<char>(h.size() & 0xff)};
    if (!seal("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", std::string_view(len, 2), out))
      return {};
    // Sent in the clear, since the server needs it to derive the keys of both sealed parts.
    out += nonce8;
    if (!seal("VMess Header AEAD Key", "VMess Header AEAD Nonce", h, out)) return {};
    return out;
  }

  std::vector<ProxyServer> servers_;
  std::vector<User> users_;
  std::unique_ptr<Dialer> dialer_;
};

}  // namespace

StreamPtr NewVmessStream(StreamPtr inner, VmessBody body, const std::string& key16, const std::string& iv16,
                         unsigned char respV) {
  // No raw prefix: writes are framed from the first byte, and no request header is sent.
  return std::make_unique<VmessStream>(std::move(inner), body, key16, iv16, 0, respV);
}

Result<OutboundPtr> MakeVmess(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps) {
  auto servers = ParseProxyServers(c.settings, true, "id", "security");
  if (!servers) return std::unexpected(servers.error());
  std::vector<Vmess::User> users;
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const auto& s = (*servers)[i];
    std::string at = "settings.vnext[" + std::to_string(i) + "].users[0]";
    auto id = crypto::ParseUuid(s.secret);
    if (!id) return Fail(codes::kInvalidConfig, at + ".id: expected a UUID");
    std::string sec = s.method;
    // Matching ignores case, while the error below quotes the value as configured. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (auto& ch : sec) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    VmessBody body;
    // "auto" means AES-128-GCM where the CPU has AES instructions, which every
    // machine we build for (x86-64, arm64) has.
    if (sec.empty() || sec == "auto" || sec == "aes-128-gcm") {
      body = VmessBody::kAes128Gcm;
    } else if (sec == "chacha20-poly1305") {
      body = VmessBody::kChacha20Poly1305;
    } else if (sec == "none") {
      body = VmessBody::kPlainChunks;
    } else if (sec == "zero") {
      body = VmessBody::kRaw;
    } else {
      return Fail(codes::kInvalidConfig, at + ".security: \"" + s.method + "\" is not supported");
    }
    // Pushed in server order, so that the index returned by a dial finds the right user.
    users.push_back({crypto::Md5(*id + std::string(kIdSalt)), body});
  }
  auto t = ParseTransport(c.streamSettings.IsNull() ? nullptr : &c.streamSettings, SharedServerAddress(*servers));
  if (!t) return std::unexpected(t.error());
  auto d = MakeTransportDialer(*t, std::move(dialer), deps.log, c.tag, deps.connectSeconds);
  if (!d) return std::unexpected(d.error());
  return std::make_unique<Vmess>(c.tag, std::move(*servers), std::move(users), std::move(*d));
}

// Runs the normal transport parser with no server address, so malformed settings are reported as
// well, and then accepts only a plain result.
Result<void> CheckNoTransport(const OutboundConfig& c) {
  auto t = ParseTransport(c.streamSettings.IsNull() ? nullptr : &c.streamSettings, "");
  if (!t) return std::unexpected(t.error());
  if (!t->Plain())
    return Fail(codes::kInvalidConfig,
                "streamSettings: TLS or WebSocket is not supported on " + c.protocol + " outbounds");
  return {};
}

}  // namespace qorv::core
