/*
 * Finds the host name a client asks for in the first bytes it sends, whether they are a TLS
 * record, a plain HTTP request or a QUIC datagram. SniffDomain tries TLS and then HTTP on stream
 * data, while SniffQuic decrypts Initial packets and puts their CRYPTO data back in order. Both
 * TLS carriers end in HelloSni, which walks the ClientHello and needs the carrier's own headers
 * already removed. Names leave here checked by ValidName and lower-cased, and an empty string
 * means none was found. No state is kept between calls, so each call sees only the bytes it is
 * given.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "core/crypto/aead.h"
#include "core/engine.h"
#include "core/inbounds/sniff.h"

namespace qorv::core {
namespace {

// Reads n bytes in network order, so 01 02 gives 258. It checks no bounds: the caller must have
// made sure of n bytes, and n may be at most 4 to fit the result.
std::uint32_t Be(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Limits what client bytes can pass as a name; 253 is the longest a DNS name can be in text form.
// Digits and dots pass, so an IPv4 literal does too, but a colon or bracket does not. The lambda
// takes unsigned char because isalnum is undefined for negative values.
bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The server_name of a ClientHello handshake message, read as far as the
// bytes go.
std::string HelloSni(const unsigned char* p, std::size_t end) {
  // The message's own 3-byte length is not consulted; `end` alone bounds the walk, which lets a
  // cut-off hello be read.
  if (end < 4 || p[0] != 1) return {};
  std::size_t off = 4 + 2 + 32;  // handshake header, version, random
  if (off + 1 > end) return {};
  // Each variable field is skipped by its length prefix, and the next check catches a skip past
  // the end. With a 32-byte session id, off goes from 38 to 71.
  off += 1 + p[off];  // session id
  if (off + 2 > end) return {};
  off += 2 + Be(p + off, 2);  // cipher suites
  if (off + 1 > end) return {};
  off += 1 + p[off];  // compression methods
  if (off + 2 > end) return {};
  // Clamped to the bytes present, so extensions that arrived before a cut can still be searched.
  std::size_t extEnd = std::min(end, off + 2 + Be(p + off, 2));
  off += 2;
  while (off + 4 <= extEnd) {
    std::uint32_t type = Be(p + off, 2), len = Be(p + off + 2, 2);
    off += 4;
    if (off + len > extEnd) return {};
    // Five bytes are the least a name entry needs: list length (2), name type (1) and name length
    // (2). Only the first entry of the list is looked at.
    if (type == 0 && len >= 5) {
      std::size_t q = off + 2;
      if (p[q] != 0) return {};
      std::uint32_t nameLen = Be(p + q + 1, 2);
      // The name must end inside its extension. For an 11-byte name in a 16-byte extension, q + 3
      // + 11 equals off + 16, which just fits.
      if (q + 3 + nameLen > off + len) return {};
      std::string_view name(reinterpret_cast<const char*>(p + q + 3), nameLen);
      return ValidName(name) ? Lower(name) : std::string();
    }
    off += len;
  }
  return {};
}

// The server_name of a ClientHello in the first record (a partial record is
// read as far as it goes).
std::string TlsSni(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  if (n < 5 + 4 || p[0] != 0x16 || p[1] != 3) return {};
  // `end` is never below 5, so the subtraction in the call below cannot wrap, even for a record of
  // length 0.
  std::size_t end = std::min(n, 5 + static_cast<std::size_t>(Be(p + 3, 2)));
  return HelloSni(p + 5, end - 5);
}

std::string HttpHost(std::string_view data) {
  // The trailing space makes the whole method word match, so "GETX" is not taken for a request.
  static constexpr std::string_view kMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT "};
  if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](std::string_view m) { return data.starts_with(m); })) return {};
  std::size_t pos = data.find("\r\n");
  // `pos` stands on the CRLF before the line to examine, which is how the request line itself gets
  // skipped.
  while (pos != std::string_view::npos && pos + 2 < data.size()) {
    std::size_t next = data.find("\r\n", pos + 2);
    std::string_view line = data.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    if (line.size() > 5 && Lower(line.substr(0, 5)) == "host:") {
      std::string_view v = line.substr(5);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      // Cuts the port, so "Example.com:8080" yields "example.com". A bracketed IPv6 literal is
      // left whole, and ValidName then turns it down.
      if (!v.empty() && v.front() != '[') v = v.substr(0, v.find(':'));
      // The first Host line decides, even when its value is not a valid name.
      return ValidName(v) ? Lower(v) : std::string();
    }
    pos = next;
  }
  return {};
}

}  // namespace

std::string ClientHelloSni(std::string_view hello) {
  return HelloSni(reinterpret_cast<const unsigned char*>(hello.data()), hello.size());
}

// `protocol` can be "tls" while the result is empty: the data starts like a handshake record but
// gave no name. Callers must therefore test the two separately.
std::string SniffDomain(std::string_view data, std::string& protocol) {
  protocol.clear();
  if (auto sni = TlsSni(data); !sni.empty()) {
    protocol = "tls";
    return sni;
  }
  if (!data.empty() && static_cast<unsigned char>(data[0]) == 0x16) protocol = "tls";
  if (auto host = HttpHost(data); !host.empty()) {
    protocol = "http";
    return host;
  }
  return {};
}

}  // namespace qorv::core

// --- QUIC ------------------------------------------------------------------

namespace qorv::core {
namespace {

using Bytes = std::basic_string_view<unsigned char>;

// A bounds-checked reader over one packet.
struct Reader {
  // Invariant: off <= n, so n - off cannot wrap. A method that returns false leaves off where it
  // was.
  const unsigned char* p;
  std::size_t n, off = 0;
  bool Byte(std::uint8_t& v) {
    if (off >= n) return false;
    v = p[off++];
    return true;
  }
  bool Skip(std::uint64_t len) {
    // Compared with what remains rather than by adding to off, because a length from the wire can
    // be up to 62 bits and the sum could overflow.
    if (len > n - off) return false;
    off += static_cast<std::size_t>(len);
    return true;
  }
  bool VarInt(std::uint64_t& v) {
    if (off >= n) return false;
    // The top two bits of the first byte give the length as 1, 2, 4 or 8 bytes. For 41 02 that is
    // 2 bytes, and the value is 1 << 8 | 2 = 258.
    std::size_t len = std::size_t{1} << (p[off] >> 6);
    if (len > n - off) return false;
    v = p[off] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = v << 8 | p[off + i];
    off += len;
    return true;
  }
};

constexpr unsigned char kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                            0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// Large enough for any ClientHello a browser sends (post-quantum key
// shares included); CRYPTO data beyond it is not looked at.
constexpr std::size_t kMaxHello = 16 * 1024;

// Raw bytes, not hex: key and iv open the payload, hp only unmasks the header.
struct InitialKeys {
  std::string key, iv, hp;
};

// The keys of a client's Initial packets, which anyone can derive from the
// packet's destination connection id.
bool ClientInitialKeys(Bytes dcid, InitialKeys& k) {
  using crypto::Hash;
  // HKDF-Extract is the HMAC of the input under the salt.
  const std::string initial =
      crypto::HmacSha256(std::string_view(reinterpret_cast<const char*>(kInitialSaltV1), sizeof kInitialSaltV1),
                         std::string_view(reinterpret_cast<const char*>(dcid.data()), dcid.size()));
  if (initial.size() != 32) return false;
  const std::string client = crypto::ExpandLabel(Hash::kSha256, initial, "client in", 32);
  if (client.size() != 32) return false;
  k.key = crypto::ExpandLabel(Hash::kSha256, client, "quic key", 16);
  k.iv = crypto::ExpandLabel(Hash::kSha256, client, "quic iv", 12);
  k.hp = crypto::ExpandLabel(Hash::kSha256, client, "quic hp", 16);
  return k.key.size() == 16 && k.iv.size() == 12 && k.hp.size() == 16;
}

// `sample` must have 16 readable bytes and `mask` room for 16; SniffQuic uses the first five of
// the result.
bool HeaderMask(const InitialKeys& k, const unsigned char* sample, unsigned char* mask) {
  const std::string m = crypto::Aes128EncryptBlock(k.hp, std::string_view(reinterpret_cast<const char*>(sample), 16));
  if (m.size() != 16) return false;
  std::memcpy(mask, m.data(), 16);
  return true;
}

// `aad` must be the header with its protection already removed, since the tag was computed over
// that form.
bool Open(const InitialKeys& k, std::uint64_t pn, Bytes aad, Bytes sealed, std::string& plain) {
  if (sealed.size() < crypto::kTagSize) return false;
  std::array<unsigned char, crypto::kNonceSize> nonce;
  std::memcpy(nonce.data(), k.iv.data(), nonce.size());
  // The packet number is XORed into the nonce right-aligned, so pn 2 changes only nonce[11].
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(pn >> (8 * i));
  plain.resize(sealed.size() - crypto::kTagSize);
  crypto::Aead aead(crypto::Cipher::kAes128Gcm, k.key);
  return aead.Open(nonce, std::string_view(reinterpret_cast<const char*>(aad.data()), aad.size()),
                   std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()), plain.data());
}

// Collects the CRYPTO frames of one decrypted Initial payload into `hello`
// (by offset; `have` marks the bytes seen). False on a frame a client's
// Initial may not carry.
bool ReadFrames(const std::string& payload, std::string& hello, std::vector<bool>& have) {
  Reader r{reinterpret_cast<const unsigned char*>(payload.data()), payload.size()};
  while (r.off < r.n) {
    std::uint64_t type = 0;
    if (!r.VarInt(type)) return false;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        std::uint64_t v = 0, count = 0;
        if (!r.VarInt(v) || !r.VarInt(v) || !r.VarInt(count) || !r.VarInt(v)) return false;
        // Each range takes at least two bytes, so a count above the payload size cannot be genuine
        // and is refused before looping.
        if (count > r.n) return false;
        for (std::uint64_t i = 0; i < count; ++i)
          if (!r.VarInt(v) || !r.VarInt(v)) return false;
        if (type == 0x03 && (!r.VarInt(v) || !r.VarInt(v) || !r.VarInt(v))) return false;
        break;
      }
      case 0x06: {  // CRYPTO
        std::uint64_t off = 0, len = 0;
        if (!r.VarInt(off) || !r.VarInt(len) || len > r.n - r.off) return false;
        const unsigned char* data = r.p + r.off;
        r.off += static_cast<std::size_t>(len);
        // r.off has already moved past the data, so the frames after it are still parsed.
        if (off >= kMaxHello) break;
        // A frame that crosses the limit is cut: offset 16000 with 1000 bytes keeps 16384 - 16000
        // = 384.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, kMaxHello - off));
        // Frames may come in any order. Growing fills a gap with zero bytes whose `have` flags
        // stay false, which is how SniffQuic tells them from real data.
        if (hello.size() < off + take) {
          hello.resize(static_cast<std::size_t>(off) + take);
          have.resize(hello.size());
        }
        for (std::size_t i = 0; i < take; ++i) {
          hello[static_cast<std::size_t>(off) + i] = static_cast<char>(data[i]);
          have[static_cast<std::size_t>(off) + i] = true;
        }
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        std::uint64_t v = 0, len = 0;
        if (!r.VarInt(v) || !r.VarInt(v) || !r.VarInt(len) || !r.Skip(len)) return false;
        break;
      }
      default:
        // A frame of unknown type has an unknown length, so nothing after it could be located.
        return false;
    }
  }
  return true;
}

}  // namespace

std::string SniffQuic(std::string_view datagram) {
  const auto* base = reinterpret_cast<const unsigned char*>(datagram.data());
  std::size_t at = 0;
  // Shared by all packets of the datagram, as one ClientHello may be split among them. The loop
  // leaves by break rather than return, so whatever was gathered before a bad packet is still
  // searched.
  std::string hello;
  std::vector<bool> have;
  std::string plain;
  // Coalesced packets: a handful at most fit one datagram.
  for (int packets = 0; packets < 8 && at < datagram.size(); ++packets) {
    Reader r{base + at, datagram.size() - at};
    std::uint8_t first = 0, len8 = 0;
    if (!r.Byte(first) || (first & 0xc0) != 0xc0) break;  // long header with the fixed bit
    if (r.n - r.off < 4) break;
    const std::uint32_t version = Be(r.p + r.off, 4);
    r.off += 4;
    // The salt and the packet type bits used below hold for version 1 only.
    if (version != 1) break;
    if (!r.Byte(len8) || len8 > 20 || len8 > r.n - r.off) break;
    Bytes dcid(r.p + r.off, len8);
    r.off += len8;
    if (!r.Byte(len8) || len8 > 20 || !r.Skip(len8)) break;
    const bool initial = ((first >> 4) & 3) == 0;
    std::uint64_t tokenLen = 0, length = 0;
    if (initial && (!r.VarInt(tokenLen) || !r.Skip(tokenLen))) break;
    if (!r.VarInt(length) || length > r.n - r.off) break;
    // `length` covers the packet number and the sealed payload, so `end` is where the next
    // coalesced packet begins.
    const std::size_t pnAt = r.off, end = r.off + static_cast<std::size_t>(length);
    at += end;
    if (!initial) continue;  // 0-RTT or Handshake coalesced after it
    // The sample starts 4 bytes past the packet number's first byte,
    // whatever the number's length turns out to be.
    if (pnAt + 4 + 16 > end) break;
    InitialKeys k;
    unsigned char mask[16];
    if (!ClientInitialKeys(dcid, k) || !HeaderMask(k, r.p + pnAt + 4, mask)) break;
    // A copy, because the datagram is read-only. It takes the four bytes a packet number can fill
    // at most, and is trimmed once the real length is known.
    std::basic_string<unsigned char> header(r.p, pnAt + 4);
    header[0] ^= mask[0] & 0x0f;
    // Readable only after the first byte is unmasked: 0xc1 there means a 2-byte number.
    const std::size_t pnLen = (header[0] & 3) + 1u;
    std::uint64_t pn = 0;
    for (std::size_t i = 0; i < pnLen; ++i) {
      header[pnAt + i] ^= mask[1 + i];
      pn = pn << 8 | header[pnAt + i];
    }
    header.resize(pnAt + pnLen);
    if (!Open(k, pn, header, Bytes(r.p + pnAt + pnLen, end - pnAt - pnLen), plain)) break;
    if (!ReadFrames(plain, hello, have)) break;
  }
  // The ClientHello as far as its bytes arrived without a gap.
  std::size_t prefix = 0;
  while (prefix < have.size() && have[prefix]) ++prefix;
  // With bytes 0-99 and 200-299 received, only the first 100 are parsed. An empty prefix simply
  // yields no name.
  return ClientHelloSni(std::string_view(hello.data(), prefix));
}

}  // namespace qorv::core
