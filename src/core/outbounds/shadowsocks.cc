// shadowsocks with AEAD ciphers: a salted session key per direction, the
// stream cut into sealed length + payload chunks, UDP as one sealed packet
// per datagram with a fresh salt.
#include "core/outbounds/shadowsocks.h"

#include <atomic>
#include <cstring>

#include "base/crypto.h"
#include "core/outbounds/proxy_common.h"
#include "core/transport/transport.h"

namespace qorv::core {
namespace {

// All low 14 bits are set, so this value serves both as the largest payload WriteAll puts in a
// chunk and as the mask Open applies to a received length.
constexpr std::size_t kMaxChunk = 0x3fff;
// The receive buffer holds a whole chunk at first and doubles whenever a read
// fills it, so a bulk download takes many chunks per system call.
constexpr std::size_t kFirstBuffer = 1 << 15;
constexpr std::size_t kMaxBuffer = 1 << 18;
constexpr std::string_view kSubkeyInfo = "ss-subkey";

// The subkey is as long as the cipher's key. A new salt gives a new key from the same master,
// which is what lets each stream and each datagram start its nonce count afresh.
std::string SubKey(const SsKey& k, std::string_view salt) {
  return crypto::HkdfSha1(k.master, salt, kSubkeyInfo, crypto::KeySize(k.cipher));
}

// The two directions share only the master key: each has its own salt, subkey and nonce counter.
// Chunks must be opened in the order they were sealed, because the nonces are counted on both ends
// and not sent.
class SsStream final : public Stream {
 public:
  // enc_ is derived from the member salt_, as the parameter has been moved from by then. This
  // relies on salt_ being declared before enc_.
  SsStream(StreamPtr inner, const SsKey& key, std::string salt)
      : inner_(std::move(inner)), key_(key), salt_(std::move(salt)), enc_(key.cipher, SubKey(key, salt_)),
        in_(kFirstBuffer, kMaxBuffer) {}

  asio::any_io_executor Executor() override { return inner_->Executor(); }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

  // out_ backs the write until the inner stream has taken it, so one WriteAll must finish before
  // the next starts. Empty data makes no chunks; as the first write it sends the salt alone.
  awaitable<void> WriteAll(std::span<const char> data, std::error_code& ec) override {
    out_.clear();
    if (!saltSent_) {
      // The salt goes out once, unsealed and ahead of the first chunk, since the peer needs it to
      // derive the key.
      out_ = salt_;
      saltSent_ = true;
    }
    // Rounds up: 40000 bytes give 3 chunks of 16383, 16383 and 7234 bytes.
    std::size_t chunks = (data.size() + kMaxChunk - 1) / kMaxChunk;
    std::size_t at = out_.size();
    ResizeForOverwrite(out_, at + data.size() + chunks * (2 + 2 * crypto::kTagSize));
    for (std::size_t off = 0; off < data.size();) {
      std::size_t n = std::min(kMaxChunk, data.size() - off);
      // Big-endian: 7234 is 0x1c42 and goes out as 0x1c, 0x42.
      char len[2] = {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
      bool ok = enc_.Seal(encNonce_.bytes, {}, std::string_view(len, 2), out_.data() + at);
      // The counter moves after each seal, so twice per chunk, once for the length and once for
      // the payload. Using one nonce twice under the same key would break the cipher's guarantees.
      encNonce_.Increment();
      at += 2 + crypto::kTagSize;
      ok = ok && enc_.Seal(encNonce_.bytes, {}, std::string_view(data.data() + off, n), out_.data() + at);
      encNonce_.Increment();
      at += n + crypto::kTagSize;
      off += n;
      if (!ok) {
        ec = std::make_error_code(std::errc::protocol_error);
        co_return;
      }
    }
    out_.resize(at);
    co_await inner_->WriteAll(out_, ec);
  }

  // Opens as many whole chunks as fit into buf; keeps the rest for later.
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    for (;;) {
      // Leftovers of a chunk too large for an earlier buffer go out before anything new is opened,
      // which keeps the bytes in order and leaves pending_ free for Open to overwrite.
      if (pendingAt_ < pending_.size()) {
        std::size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
        std::memcpy(buf.data(), pending_.data() + pendingAt_, n);
        pendingAt_ += n;
        ec = {};
        co_return n;
      }
      std::size_t given = 0;
      // True with nothing given means that more input is needed, so the loop fills in_ and tries
      // again.
      if (!Open(buf, given, ec)) co_return 0;
      if (given > 0) co_return given;
      co_await in_.Fill(*inner_, 2 + kMaxChunk + 2 * crypto::kTagSize, ec);
      if (ec) co_return 0;
    }
  }

 private:
  // False with ec set when the peer's data does not authenticate.
  bool Open(std::span<char> buf, std::size_t& given, std::error_code& ec) {
    auto avail = [&] { return in_.Size(); };
    // The peer's salt leads its data, so the read key can only be made once those bytes are here.
    if (!dec_) {
      std::size_t saltLen = crypto::KeySize(key_.cipher);
      if (avail() < saltLen) return true;
      dec_.emplace(key_.cipher, SubKey(key_, in_.View().substr(0, saltLen)));
      in_.Consume(saltLen);
    }
    while (true) {
      // Zero means that the next length is still to be read. A nonzero value survives between
      // calls while the payload arrives, so the length is not opened again under a nonce that has
      // moved on.
      if (chunkLen_ == 0) {
        if (avail() < 2 + crypto::kTagSize) return true;
        char len[2];
        if (!dec_->Open(decNonce_.bytes, {}, in_.View().substr(0, 2 + crypto::kTagSize), len)) {
          ec = std::make_error_code(std::errc::permission_denied);
          return false;
        }
        decNonce_.Increment();
        in_.Consume(2 + crypto::kTagSize);
        // The top two bits are dropped, so 0x4001 reads as 1. A zero result is refused, as it
        // would look like no length read yet.
        chunkLen_ = (static_cast<unsigned char>(len[0]) << 8 | static_cast<unsigned char>(len[1])) & kMaxChunk;
        if (chunkLen_ == 0) {
          ec = std::make_error_code(std::errc::protocol_error);
          return false;
        }
      }
      if (avail() < chunkLen_ + crypto::kTagSize) return true;
      std::string_view sealed = in_.View().substr(0, chunkLen_ + crypto::kTagSize);
      char* dst;
      // Opening straight into the caller's buffer saves a copy, but needs room for the whole
      // payload. With 20000 bytes of room and 16383 given, a chunk of 7234 does not fit the
      // remaining 3617, so it stays sealed for the next call.
      bool direct = buf.size() - given >= chunkLen_;
      if (direct) {
        dst = buf.data() + given;
      } else {
        if (given > 0) return true;  // hand out what we have first
        pending_.resize(chunkLen_);
        pendingAt_ = 0;
        dst = pending_.data();
      }
      if (!dec_->Open(decNonce_.bytes, {}, sealed, dst)) {
        ec = std::make_error_code(std::errc::permission_denied);
        return false;
      }
      decNonce_.Increment();
      // sealed is a view into in_, so its bytes may be consumed only after they are opened.
      in_.Consume(sealed.size());
      if (direct) {
        given += chunkLen_;
        chunkLen_ = 0;
        continue;
      }
      chunkLen_ = 0;
      // Reached only when the chunk exceeds the whole buffer: with 4096 bytes of room, a
      // 16383-byte chunk gives 4096 now and leaves 12287 in pending_.
      std::size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pendingAt_ = n;
      given = n;
      return true;
    }
  }

  StreamPtr inner_;
  SsKey key_;
  std::string salt_;
  bool saltSent_ = false;
  crypto::Aead enc_;
  crypto::CounterNonce encNonce_;
  std::optional<crypto::Aead> dec_;
  crypto::CounterNonce decNonce_;
  ReceiveBuffer in_;
  std::size_t chunkLen_ = 0;
  std::string pending_;
  std::size_t pendingAt_ = 0;
  std::string out_;
};

// Each packet is the salt followed by one sealed block holding the address and the payload. It
// stands alone, so loss or reordering does not affect the others.
class SsPacketConn final : public PacketConn {
 public:
  SsPacketConn(PacketConnPtr inner, const SsKey& key, Destination server)
      : inner_(std::move(inner)), key_(key), server_(std::move(server)), in_(65536 + 64) {}

  awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) override {
    auto salt = RandomBytes(crypto::KeySize(key_.cipher));
    std::string plain;
    if (!salt || !PutSocksAddress(plain, to)) {
      ec = std::make_error_code(std::errc::invalid_argument);
      co_return;
    }
    plain.append(data.data(), data.size());
    std::string packet = *salt;
    // With aes-128-gcm, 100 bytes to an IPv4 address make 16 of salt, 7 of address, 100 of payload
    // and 16 of tag, 139 in all.
    packet.resize(salt->size() + plain.size() + crypto::kTagSize);
    crypto::Aead aead(key_.cipher, SubKey(key_, *salt));
    // The same starting nonce serves every packet because each has a key of its own from its fresh
    // salt.
    crypto::CounterNonce zero;
    aead.Seal(zero.bytes, {}, plain, packet.data() + salt->size());
    co_await inner_->Send(server_, packet, ec);
  }

  awaitable<std::size_t> Receive(std::span<char> buf, Destination& from, std::error_code& ec) override {
    std::size_t saltLen = crypto::KeySize(key_.cipher);
    // Datagrams that do not open are dropped, not fatal: anyone can send us one.
    for (int i = 0; i < 64; ++i) {
      Destination sender;
      std::size_t n = co_await inner_->Receive(in_, sender, ec);
      if (ec) co_return 0;
      // At least one plaintext byte must remain, which also keeps the subtraction below from
      // wrapping.
      if (n < saltLen + crypto::kTagSize + 1) continue;
      std::string_view salt(in_.data(), saltLen);
      std::string_view sealed(in_.data() + saltLen, n - saltLen);
      plain_.resize(sealed.size() - crypto::kTagSize);
      crypto::Aead aead(key_.cipher, SubKey(key_, salt));
      crypto::CounterNonce zero;
      if (!aead.Open(zero.bytes, {}, sealed, plain_.data())) continue;
      // from is the address inside the sealed block, not the sender of the outer datagram.
      std::size_t used = GetSocksAddress(plain_, from);
      if (used == 0) continue;
      // A payload larger than buf is cut and the rest is lost, as with UDP.
      std::size_t len = std::min(buf.size(), plain_.size() - used);
      std::memcpy(buf.data(), plain_.data() + used, len);
      co_return len;
    }
    ec = std::make_error_code(std::errc::permission_denied);
    co_return 0;
  }

  void Close() override { inner_->Close(); }

 private:
  PacketConnPtr inner_;
  SsKey key_;
  Destination server_;
  std::vector<char> in_;
  std::string plain_;
};

class Shadowsocks final : public Outbound {
 public:
  Shadowsocks(std::string tag, std::vector<ProxyServer> servers, std::vector<SsKey> keys, std::unique_ptr<Dialer> d)
      : Outbound(std::move(tag)), servers_(std::move(servers)), keys_(std::move(keys)), dialer_(std::move(d)) {}

  // The destination travels in a header that RequestStream may still hold when DialTcp returns, so
  // a successful dial says nothing about reaching it.
  bool DialConfirmsDestination() const override { return false; }

  awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) override {
    std::string header;
    // Encoding comes first, so a destination that cannot be expressed fails before any server is
    // dialled.
    if (!PutSocksAddress(header, dst)) co_return Fail(codes::kBadDestination, "destination cannot be encoded");
    auto s = co_await DialInOrder(*dialer_, ex, servers_, "shadowsocks outbound " + Tag());
    if (!s) co_return Fail(s.error());
    lastAnswered_.store(s->index, std::memory_order_relaxed);
    auto salt = RandomBytes(crypto::KeySize(keys_[s->index].cipher));
    if (!salt) co_return Fail(salt.error());
    auto ss = std::make_unique<SsStream>(std::move(s->stream), keys_[s->index], std::move(*salt));
    // RequestStream sits outside SsStream, so the address and the first payload reach WriteAll
    // together and are sealed as one run of data.
    co_return StreamPtr(std::make_unique<RequestStream>(std::move(ss), header));
  }

  // Datagrams carry no answer that would tell a dead server from a quiet
  // one, so they go to the server that last took a connection.
  awaitable<Result<PacketConnPtr>> DialUdp(asio::any_io_executor ex) override {
    auto p = co_await dialer_->DialPacket(ex);
    if (!p) co_return Fail(Error::Wrap("shadowsocks outbound " + Tag(), p.error()));
    // Starts at the first server until a TCP dial succeeds. ParseProxyServers refuses an empty
    // list, so size() - 1 does not wrap.
    std::size_t i = std::min(lastAnswered_.load(std::memory_order_relaxed), servers_.size() - 1);
    co_return PacketConnPtr(std::make_unique<SsPacketConn>(
        std::move(*p), keys_[i], Destination::FromHost(servers_[i].address, servers_[i].port)));
  }

 private:
  std::vector<ProxyServer> servers_;
  // keys_[i] belongs to servers_[i]; both are indexed by what DialInOrder returns.
  std::vector<SsKey> keys_;
  std::unique_ptr<Dialer> dialer_;
  // Relaxed order is enough because the index publishes no other data.
  std::atomic<std::size_t> lastAnswered_{0};  // both io threads dial
};

}  // namespace

// The salt must be as long as the cipher's key, because the reading side takes exactly that many
// bytes before the first chunk.
StreamPtr NewSsStream(StreamPtr inner, const SsKey& key, std::string salt) {
  return std::make_unique<SsStream>(std::move(inner), key, std::move(salt));
}

// The method name is matched without regard to case, while the error quotes it as configured.
Result<SsKey> MakeSsKey(std::string_view method, std::string_view password) {
  SsKey k;
  std::string m(method);
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m == "aes-128-gcm") {
    k.cipher = crypto::Cipher::kAes128Gcm;
  } else if (m == "aes-256-gcm") {
    k.cipher = crypto::Cipher::kAes256Gcm;
  } else if (m == "chacha20-ietf-poly1305" || m == "chacha20-poly1305") {
    k.cipher = crypto::Cipher::kChacha20Poly1305;
  } else {
    return Fail(codes::kUnsupportedCipher, "shadowsocks method \"" + std::string(method) + "\" is not supported");
  }
  k.master = crypto::PasswordKey(password, crypto::KeySize(k.cipher));
  return k;
}

Result<OutboundPtr> MakeShadowsocks(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps) {
  auto servers = ParseProxyServers(c.settings, false, "password", "method");
  if (!servers) return std::unexpected(servers.error());
  std::vector<SsKey> keys;
  // One unsupported method fails the whole outbound, even on a fallback server.
  for (const auto& s : *servers) {
    auto k = MakeSsKey(s.method, s.secret);
    if (!k) return std::unexpected(k.error());
    keys.push_back(std::move(*k));
  }
  // The first server's address is handed over even when the list has several. It is read here,
  // before servers is moved into the outbound.
  auto t = ParseTransport(c.streamSettings.IsNull() ? nullptr : &c.streamSettings, servers->front().address);
  if (!t) return std::unexpected(t.error());
  auto d = MakeTransportDialer(*t, std::move(dialer), deps.log, c.tag, deps.connectSeconds);
  if (!d) return std::unexpected(d.error());
  return std::make_unique<Shadowsocks>(c.tag, std::move(*servers), std::move(keys), std::move(*d));
}

}  // namespace qorv::core
