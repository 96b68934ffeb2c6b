// Routing by name needs the name a client puts in its first bytes: the SNI
// of a TLS ClientHello (over TCP, or inside QUIC Initial packets over UDP)
// and the Host of an HTTP request. The QUIC packets here are protected by
// the test's own code, checked against the published QUIC v1 sample keys and
// the sample client Initial's header.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>
#include <vector>

#include "core/engine.h"
#include "core/inbounds/sniff.h"

namespace qorv::core {
namespace {

using Bytes = std::string;

// Takes two digits per byte, so an odd last digit is dropped; a pair that doesn't start with a hex
// digit makes std::stoi throw.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string ToHex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xc0 would shift to a negative
  // index into the digit table.
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// HKDF through OpenSSL's EVP_KDF interface (the sniffer uses another one).
Bytes Kdf(const char* mode, const Bytes& key, const Bytes& salt, const Bytes& info, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // Six slots are the most one call can fill: digest, mode, key, salt, info and the end marker.
  OSSL_PARAM params[6];
  int i = 0;
  char digest[] = "SHA256";
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size());
  // Salt and info are left out when empty, so the extract step passes no info and the expand steps
  // pass no salt.
  if (!salt.empty()) params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  if (!info.empty()) params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  Bytes out(n, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), n, params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // A failed derivation comes back as an empty string, which can't match the key comparisons in
  // the first test.
  return ok == 1 ? out : Bytes();
}

// Builds the TLS 1.3 expand-label input: two-byte output length, length-prefixed label, empty
// context. For "quic key" and n = 16 that is 00 10, 0e, the 14 characters of "tls13 quic key",
// then 00.
Bytes Label(const Bytes& secret, const std::string& label, std::size_t n) {
  std::string full = "tls13 " + label;
  Bytes info;
  info.push_back(static_cast<char>(n >> 8));
  info.push_back(static_cast<char>(n));
  info.push_back(static_cast<char>(full.size()));
  info += full;
  info.push_back('\0');
  return Kdf("EXPAND_ONLY", secret, "", info, n);
}

struct Keys {
  Bytes key, iv, hp;
};

// The connection ID is the only input: it is extracted with a fixed salt into one secret, expanded
// to the client's secret, and that to key, IV and header-protection key. The packet's version
// plays no part here.
Keys ClientKeys(const Bytes& dcid) {
  Bytes initial = Kdf("EXTRACT_ONLY", dcid, Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"), "", 32);
  Bytes client = Label(initial, "client in", 32);
  return {Label(client, "quic key", 16), Label(client, "quic iv", 12), Label(client, "quic hp", 16)};
}

struct Initial {
  Bytes dcid = Hex("8394c8f03e515708");
  std::uint32_t version = 1;
  std::uint8_t type = 0;  // 0 Initial, 1 0-RTT, 2 Handshake
  std::uint32_t pn = 2;
  // Must be 1 to 4, because the header stores pnLen - 1 in two bits.
  std::size_t pnLen = 4;
  Bytes frames;
  // With the other defaults the header takes 22 bytes, packet number included, and the tag 16, so
  // 22 + 1162 + 16 gives a 1200-byte packet. Zero leaves the frames unpadded.
  std::size_t padTo = 1162;  // plaintext size: frames plus PADDING
};

// One protected long-header packet.
Bytes Protect(const Initial& in) {
  Keys k = ClientKeys(in.dcid);
  Bytes plain = in.frames;
  // PADDING frames are zero bytes, so growing the string adds them. Frames already longer than
  // padTo are kept whole.
  if (plain.size() < in.padTo) plain.resize(in.padTo, '\0');
  Bytes h;
  // Long-header and fixed bits, then the type in bits 4 and 5, then the packet number length less
  // one. A Handshake packet with pnLen 4 starts as 0xe3 before masking.
  h.push_back(static_cast<char>(0xc0 | in.type << 4 | (in.pnLen - 1)));
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(in.version >> s));
  h.push_back(static_cast<char>(in.dcid.size()));
  h += in.dcid;
  h.push_back('\0');                                      // no source connection ID
  if (in.type == 0) h.push_back('\0');                    // no token
  // Counts packet number, ciphertext and tag. It is written as a two-byte varint, so it must stay
  // below 16384: 4 + 1162 + 16 = 1182 = 0x049e becomes 44 9e, as in the sample header.
  std::size_t length = in.pnLen + plain.size() + 16;
  h.push_back(static_cast<char>(0x40 | length >> 8));
  h.push_back(static_cast<char>(length));
  const std::size_t pnAt = h.size();
  for (std::size_t i = in.pnLen; i-- > 0;) h.push_back(static_cast<char>(in.pn >> (8 * i)));

  Bytes nonce = k.iv;
  // XORs the packet number into the last eight IV bytes, lowest byte last. It is widened to 64
  // bits first because shifting a 32-bit value by 32 or more is undefined.
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<char>(nonce[11 - i] ^ static_cast<char>(std::uint64_t{in.pn} >> (8 * i)));
  Bytes sealed(plain.size() + 16, '\0');
  auto u = [](Bytes& b) { return reinterpret_cast<unsigned char*>(b.data()); };
  auto c = [](const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, c(k.key), c(nonce));
  // A null output buffer feeds the header in as authenticated data. It must be the header before
  // masking, and must go in before the plaintext.
  EVP_EncryptUpdate(ctx, nullptr, &len, c(h), static_cast<int>(h.size()));
  EVP_EncryptUpdate(ctx, u(sealed), &len, c(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, u(sealed) + len, &len);
  // The tag exists only after the final call, and goes right behind the ciphertext.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, u(sealed) + plain.size());
  EVP_CIPHER_CTX_free(ctx);

  Bytes packet = h + sealed;
  unsigned char mask[16];
  ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, c(k.hp), nullptr);
  // The sample starts four bytes past the start of the packet number whatever pnLen is, since a
  // receiver doesn't know that length until the mask is removed. With pnLen 1 it skips the first
  // three ciphertext bytes.
  EVP_EncryptUpdate(ctx, mask, &len, c(packet) + pnAt + 4, 16);
  EVP_CIPHER_CTX_free(ctx);
  // Only the low four bits are masked in a long header, so form and type stay readable. In the
  // sample, 0xc3 becomes 0xc0.
  packet[0] = static_cast<char>(packet[0] ^ (mask[0] & 0x0f));
  for (std::size_t i = 0; i < in.pnLen; ++i) packet[pnAt + i] = static_cast<char>(packet[pnAt + i] ^ mask[1 + i]);
  return packet;
}

// Both numbers always take the two-byte varint form, so offset and size must stay below 16384.
// Offset 0 with 241 bytes gives 06 40 00 40 f1.
Bytes Crypto(std::size_t offset, const Bytes& data) {
  auto varint2 = [](std::size_t v) { return Bytes{static_cast<char>(0x40 | v >> 8), static_cast<char>(v)}; };
  return "\x06" + varint2(offset) + varint2(data.size()) + data;
}

// A ClientHello handshake message naming `sni`, with a few extensions
// around the server_name one.
Bytes Hello(const std::string& sni) {
  auto u16 = [](std::size_t v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  Bytes name = Bytes(1, '\0') + u16(sni.size()) + sni;
  // The lengths nest: for the 11-byte "example.net" the entry is 14 bytes, the list length says 14
  // and the extension length 16.
  Bytes sniExt = u16(0) + u16(name.size() + 2) + u16(name.size()) + name;
  Bytes alpn = u16(16) + u16(5) + u16(3) + "\x02h3";
  Bytes versions = u16(43) + u16(3) + "\x02\x03\x04";
  Bytes exts = alpn + sniExt + versions;
  // Version, random, empty session ID, one cipher suite, one compression method, extensions. Zero
  // bytes are built with Bytes(1, '\0') because a "\0" literal would append nothing.
  Bytes body = "\x03\x03" + Bytes(32, 'R') + Bytes(1, '\0') + u16(2) + "\x13\x01" + "\x01" + Bytes(1, '\0') +
               u16(exts.size()) + exts;
  // The handshake length has three bytes; the top one is fixed at zero, so the body must stay
  // under 65536 bytes.
  return "\x01" + Bytes(1, '\0') + u16(body.size()) + body;
}

// The sample ClientHello of the published QUIC v1 client Initial, as its
// CRYPTO frame (SNI example.com).
const Bytes kSampleFrame = Hex(
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000c00000"
    "0010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e0005000501000000"
    "00003300260024001d00209370b2c9caa47fbabaf4fe4d26ea1a4dfb51c8b48d0a7b3c4520b3acf5af0233002b0003020304000d0010"
    "000e0403050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ffff08"
    "01100104800075300901100f088394c8f03e51570806048000ffff");

TEST(QuicSniff, ThePublishedSampleInitialNamesItsServer) {
  // Keys are compared before any packet is built, so a wrong derivation shows up here and not as a
  // puzzling ciphertext mismatch.
  Keys k = ClientKeys(Hex("8394c8f03e515708"));
  ASSERT_EQ(ToHex(k.key), "1f369613dd76d5467730efcbe3b1a22d");
  ASSERT_EQ(ToHex(k.iv), "fa044b2f42a3fd3b46fb255c");
  ASSERT_EQ(ToHex(k.hp), "9f50449e04a0e810283a1e9933adedd2");
  Initial in;
  in.frames = kSampleFrame;
  Bytes packet = Protect(in);
  ASSERT_EQ(packet.size(), 1200u);
  EXPECT_EQ(ToHex(packet.substr(0, 32)), "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11")
      << "the published protected header and first ciphertext bytes";
  EXPECT_EQ(SniffQuic(packet), "example.com");
}

TEST(QuicSniff, NamesFromSplitReorderedAndCoalescedCrypto) {
  const Bytes hello = Hello("Video.Example.ORG");
  // The message is 89 bytes, so the cut falls at 44, before the extensions. The second half thus
  // holds the whole name, yet must give none without the message's start.
  const std::size_t half = hello.size() / 2;
  Initial a;
  a.frames = Crypto(half, hello.substr(half)) + "\x01" + Crypto(0, hello.substr(0, half));  // later part first, a PING
  Initial ack;
  // The explicit length keeps the zero bytes inside the literal, which would otherwise end the
  // string at the second byte.
  ack.frames = Bytes("\x03\x00\x00\x01\x00\x03\x01\x02\x03\x04", 10) + Crypto(0, hello);  // ACK_ECN with one range
  Initial shortPn;
  shortPn.pnLen = 1;
  shortPn.pn = 0;
  shortPn.frames = Crypto(0, hello);
  Initial first, second;
  first.frames = Crypto(0, hello.substr(0, half));
  first.padTo = 0;
  second.frames = Crypto(half, hello.substr(half));
  // Differs from the default number of the first packet; both share one key, so an equal number
  // would repeat the nonce.
  second.pn = 3;
  Initial zeroRtt;
  zeroRtt.type = 1;
  zeroRtt.frames = "\x08\x00hello";
  zeroRtt.padTo = 0;
  Initial whole;
  whole.frames = Crypto(0, hello);
  whole.padTo = 0;

  struct Case {
    const char* name;
    Bytes datagram;
    std::string want;
  };
  const Case cases[] = {
      {"two frames, later one first", Protect(a), "video.example.org"},
      {"after ACK_ECN", Protect(ack), "video.example.org"},
      {"one-byte packet number", Protect(shortPn), "video.example.org"},
      {"two coalesced Initials", Protect(first) + Protect(second), "video.example.org"},
      {"an Initial then 0-RTT", Protect(whole) + Protect(zeroRtt), "video.example.org"},
      {"only the first half arrived", Protect(first), ""},
      {"the second half alone", Protect(second), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffQuic(c.datagram), c.want) << c.name;
}

TEST(QuicSniff, AnythingElseGivesNoNameAndNeverReadsPastTheEnd) {
  Initial ok;
  ok.frames = Crypto(0, Hello("example.net"));
  const Bytes good = Protect(ok);
  // Proves the base packet is readable, so an empty result below comes from the change made to it.
  ASSERT_EQ(SniffQuic(good), "example.net");
  Initial v2 = ok;
  v2.version = 0x6b3343cf;
  Initial handshake = ok;
  handshake.type = 2;
  Initial stream = ok;
  stream.frames = "\x08\x00\x01x" + ok.frames;  // a STREAM frame has no place in an Initial
  Initial badName = ok;
  badName.frames = Crypto(0, Hello("bad name/\x01"));
  Initial longCid = ok;
  longCid.dcid = Bytes(21, 'c');
  Bytes flipped = good;
  // Byte 100 lies in the ciphertext, past the 22-byte header, so the tag no longer matches.
  flipped[100] = static_cast<char>(flipped[100] ^ 0x40);
  Bytes shortHeader = good;
  shortHeader[0] = static_cast<char>(shortHeader[0] & 0x7f);
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", ""},
      {"QUIC version 2", Protect(v2)},
      {"a Handshake packet", Protect(handshake)},
      {"a STREAM frame", Protect(stream)},
      {"a server name with bad characters", Protect(badName)},
      {"a connection ID over 20 bytes", Protect(longCid)},
      {"a byte changed in transit", flipped},
      {"a short header", shortHeader},
      {"DNS", Hex("123401000001000000000000076578616d706c6503636f6d0000010001")},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffQuic(c.datagram), "") << c.name;
  // Every truncation of a good packet: the lengths inside now point past the
  // end. (Under ASan a read outside the buffer fails the test.)
  for (std::size_t n = 0; n < good.size(); ++n) {
    // A separate, tightly sized copy is needed: a view into the full packet would hide reads past
    // n.
    Bytes cut(good.substr(0, n));
    cut.shrink_to_fit();
    ASSERT_EQ(SniffQuic(cut), "") << n;
  }
}

TEST(TcpSniff, TlsAndHttpNameTheirServer) {
  auto record = [](const Bytes& hello) {
    return Bytes("\x16\x03\x01", 3) + Bytes{static_cast<char>(hello.size() >> 8), static_cast<char>(hello.size())} + hello;
  };
  struct Case {
    const char* name;
    Bytes data;
    std::string domain, protocol;
  };
  const Bytes hello = record(Hello("WWW.Example.com"));
  // The cut at 60 bytes ends inside the ALPN extension; the name would start at byte 70. The
  // protocol is still expected, without a domain.
  const Case cases[] = {
      {"TLS ClientHello", hello, "www.example.com", "tls"},
      {"TLS record cut before the name", hello.substr(0, 60), "", "tls"},
      {"HTTP request", "GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: Origin.Test:8080\r\n\r\n", "origin.test", "http"},
      {"HTTP without Host", "GET / HTTP/1.0\r\n\r\n", "", ""},
      {"neither", "SSH-2.0-OpenSSH_9.2\r\n", "", ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a protocol found earlier can't carry over into the cases that expect
    // none.
    std::string protocol;
    EXPECT_EQ(SniffDomain(c.data, protocol), c.domain) << c.name;
    EXPECT_EQ(protocol, c.protocol) << c.name;
  }
}

}  // namespace
}  // namespace qorv::core
