/*
 * Opens the protected TLS 1.3 records that arrive after the handshake and hands their application
 * data to the caller. Read consumes whole records from the input and passes inner handshake
 * messages to Handshake, which can replace the traffic secret and call InstallKey partway through
 * the stream. Key, IV and sequence number must stay in step with the peer, so records have to be
 * fed in order, without gaps. The first failure is kept and ends all further decryption.
 */
#include "core/transport/tls_records.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>


namespace qorv::core {
namespace {

constexpr unsigned char kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr unsigned char kNewSessionTicket = 4, kKeyUpdate = 24;
constexpr std::size_t kHeader = 5;
constexpr std::size_t kMaxPlain = 1 << 14;
constexpr std::size_t kMaxCipher = kMaxPlain + 256;
// Far above any ticket a server sends; the limit keeps a hostile server from
// making us buffer without end.
constexpr std::size_t kMaxHandshakeMessage = 1 << 16;

crypto::Cipher CipherOf(Tls13Suite s) {
  switch (s) {
    case Tls13Suite::kAes128GcmSha256: return crypto::Cipher::kAes128Gcm;
    case Tls13Suite::kAes256GcmSha384: return crypto::Cipher::kAes256Gcm;
    case Tls13Suite::kChacha20Poly1305Sha256: return crypto::Cipher::kChacha20Poly1305;
  }
  return crypto::Cipher::kAes128Gcm;
}

}  // namespace

TlsRecordReader::TlsRecordReader(Tls13Suite suite, std::string_view secret, std::uint64_t firstSeq)
    : suite_(suite),
      hash_(suite == Tls13Suite::kAes256GcmSha384 ? crypto::Hash::kSha384 : crypto::Hash::kSha256),
      secret_(secret) {
  // A constructor has no error to return, so the failure is stored and the first Read reports it.
  if (secret_.size() != crypto::HashSize(hash_) || !InstallKey()) {
    std::error_code ec;
    Fail(ec, std::errc::protocol_error, "unusable traffic secret");
  }
  // Must follow InstallKey, which zeroes seq_. A nonzero firstSeq continues a key that has already
  // covered earlier records.
  seq_ = firstSeq;
}

TlsRecordReader::~TlsRecordReader() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

// Derives key and IV from secret_. The members change only when both derivations succeed, and the
// count restarts because sequence numbers belong to one key.
bool TlsRecordReader::InstallKey() {
  std::string key = crypto::ExpandLabel(hash_, secret_, "key", crypto::KeySize(CipherOf(suite_)));
  std::string iv = crypto::ExpandLabel(hash_, secret_, "iv", crypto::kNonceSize);
  bool ok = !key.empty() && iv.size() == iv_.size();
  if (ok) {
    aead_ = std::make_unique<crypto::Aead>(CipherOf(suite_), key);
    std::memcpy(iv_.data(), iv.data(), iv_.size());
    seq_ = 0;
  }
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  return ok;
}

std::size_t TlsRecordReader::Fail(std::error_code& ec, std::errc e, std::string why) {
  broken_ = true;
  // The first reason and code win, so later calls cannot overwrite the original cause.
  if (failure_.empty()) failure_ = "tls: " + std::move(why);
  if (!error_) error_ = std::make_error_code(e);
  ec = error_;
  return 0;
}

bool TlsRecordReader::Handshake(std::string_view body) {
  // A message may span records, and one record may carry several, so an incomplete tail waits here
  // for the next call.
  handshake_.append(body);
  while (handshake_.size() >= 4) {
    auto* h = reinterpret_cast<const unsigned char*>(handshake_.data());
    // The length is 24 bits, big-endian: bytes 4, 0, 1, 2 give type 4 and length 258, so 262 bytes
    // must be buffered before it is handled.
    std::size_t len = std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3];
    if (len > kMaxHandshakeMessage) {
      failure_ = "tls: oversized handshake message";
      return false;
    }
    if (handshake_.size() < 4 + len) break;
    if (h[0] == kKeyUpdate) {
      // A new key applies from the next record, so nothing may follow the
      // update in this one.
      if (len != 1 || h[4] > 1 || handshake_.size() != 5) {
        failure_ = "tls: malformed key update";
        return false;
      }
      // Once set, the request survives a later update that does not ask for one.
      updateRequested_ = updateRequested_ || h[4] == 1;
      std::string next = crypto::ExpandLabel(hash_, secret_, "traffic upd", crypto::HashSize(hash_));
      OPENSSL_cleanse(secret_.data(), secret_.size());
      secret_ = std::move(next);
      if (secret_.empty() || !InstallKey()) {
        failure_ = "tls: key update failed";
        return false;
      }
    } else if (h[0] != kNewSessionTicket) {
      // We keep no sessions, so tickets are dropped; anything else (a
      // certificate request we never offered to answer) breaks the rules.
      failure_ = "tls: unexpected handshake message " + std::to_string(h[0]) + " after the handshake";
      return false;
    }
    // h points into this buffer, so the erase comes last and h is taken afresh each round.
    handshake_.erase(0, 4 + len);
  }
  return true;
}

// Returns the bytes written to out. Zero without an error can mean an incomplete record, a closed
// stream, an empty out, or records that held no application data. The caller must present input
// beyond used again.
std::size_t TlsRecordReader::Read(std::span<const char> in, std::size_t& used, std::span<char> out,
                                  std::error_code& ec) {
  used = 0;
  ec = {};
  std::size_t total = 0;
  // Plaintext left from an earlier record goes out first, even after a failure, to keep the stream
  // in order.
  if (heldUsed_ < held_) {
    std::size_t n = std::min(held_ - heldUsed_, out.size());
    std::memcpy(out.data(), plain_.data() + heldUsed_, n);
    heldUsed_ += n;
    total = n;
    if (heldUsed_ < held_) return total;
    held_ = heldUsed_ = 0;
  }
  // A failure found after some data was opened shows on the next call, so
  // the good data ahead of it is not lost.
  if (broken_) {
    if (total == 0) ec = error_ ? error_ : std::make_error_code(std::errc::protocol_error);
    return total;
  }
  while (!closed_ && total < out.size() && in.size() - used >= kHeader) {
    auto* h = reinterpret_cast<const unsigned char*>(in.data() + used);
    std::size_t len = std::size_t{h[3]} << 8 | h[4];
    // Every protected record says application data outside; the real type
    // is inside. The version field carries nothing and is ignored.
    if (h[0] != kApplicationData) {
      Fail(ec, std::errc::protocol_error, "unexpected record type " + std::to_string(h[0]));
      break;
    }
    if (len > kMaxCipher || len < crypto::kTagSize + 1) {
      Fail(ec, std::errc::protocol_error, "record of " + std::to_string(len) + " bytes");
      break;
    }
    // Nothing of a partial record is consumed.
    if (in.size() - used < kHeader + len) break;
    std::size_t sealedPlain = len - crypto::kTagSize;
    std::size_t room = out.size() - total;
    char* dst;
    // sealedPlain counts the type byte and padding too, so 100 data bytes with 100 bytes of room
    // still go through plain_. Opening directly into out may scribble past the returned count.
    if (sealedPlain <= room) {
      dst = out.data() + total;
    } else {
      if (plain_.size() < kMaxCipher) plain_.resize(kMaxCipher);
      dst = plain_.data();
    }
    std::array<unsigned char, crypto::kNonceSize> nonce = iv_;
    // XORs the big-endian sequence number into the last eight nonce bytes: for seq_ 258 the last
    // byte takes 2 and the one before it 1.
    for (int i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<unsigned char>(seq_ >> (8 * i));
    if (!aead_->Open(nonce, std::string_view(in.data() + used, kHeader),
                     std::string_view(in.data() + used + kHeader, len), dst)) {
      Fail(ec, std::errc::protocol_error, "record failed authentication");
      break;
    }
    // Must precede Handshake: a key update resets seq_ to 0, and counting afterwards would start
    // the new key at 1.
    ++seq_;
    used += kHeader + len;
    // The content type is the last byte that is not padding.
    std::size_t k = sealedPlain;
    while (k > 0 && dst[k - 1] == 0) --k;
    if (k == 0) {
      Fail(ec, std::errc::protocol_error, "record without a content type");
      break;
    }
    unsigned char type = static_cast<unsigned char>(dst[--k]);
    if (k > kMaxPlain) {
      Fail(ec, std::errc::protocol_error, "record overflow");
      break;
    }
    if (type == kApplicationData) {
      if (dst != plain_.data()) {
        total += k;
        continue;
      }
      std::size_t n = std::min(k, room);
      std::memcpy(out.data() + total, plain_.data(), n);
      total += n;
      // With k 1000 and room 600, the next Read starts with the remaining 400. Here out is full,
      // so the loop ends before plain_ can be overwritten.
      if (n < k) {
        heldUsed_ = n;
        held_ = k;
      }
    } else if (type == kHandshake) {
      if (k == 0) {
        Fail(ec, std::errc::protocol_error, "empty handshake record");
        break;
      }
      if (!Handshake(std::string_view(dst, k))) {
        // Handshake has already set failure_, so the empty text is not used.
        Fail(ec, std::errc::protocol_error, "");
        break;
      }
    } else if (type == kAlert) {
      if (k != 2) {
        Fail(ec, std::errc::protocol_error, "malformed alert");
        break;
      }
      unsigned char description = static_cast<unsigned char>(dst[1]);
      if (description == 0) {
        closed_ = true;  // close_notify: what follows is ignored
      } else if (description != 90) {  // user_canceled comes before a close_notify
        Fail(ec, std::errc::connection_reset, "the server sent alert " + std::to_string(description));
        break;
      }
    } else {
      Fail(ec, std::errc::protocol_error, "unexpected content type " + std::to_string(type));
      break;
    }
  }
  if (ec && total > 0) ec = {};  // the data first; the failure on the next call
  return total;
}

}  // namespace qorv::core
