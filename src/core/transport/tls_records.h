// The receiving half of TLS 1.3's record layer, for after the handshake.
//
// OpenSSL's record layer costs about a microsecond per record on top of the
// cipher (parameter lookups, two copies, its state machine), and servers that
// write small records (2 KiB pieces are common) send half a million of them
// per gigabyte. Once OpenSSL has finished the handshake we open the server's
// records ourselves, straight from the receive buffer into the caller's
// buffer, with one cipher context per key. Sending stays with OpenSSL.
// What it trusts, what an attacker can do to it and what holds it:
// tls_records.md beside this file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto/aead.h"

namespace qorv::core {

enum class Tls13Suite : unsigned char { kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256 };

class TlsRecordReader {
 public:
  // The largest record TLS 1.3 allows on the wire, header included.
  static constexpr std::size_t kMaxRecord = 5 + (1 << 14) + 256;

  // `secret` is the server's application traffic secret; the first record
  // opened is record `firstSeq` under it (those before went to OpenSSL).
  TlsRecordReader(Tls13Suite suite, std::string_view secret, std::uint64_t firstSeq = 0);
  ~TlsRecordReader();
  TlsRecordReader(const TlsRecordReader&) = delete;
  TlsRecordReader& operator=(const TlsRecordReader&) = delete;

  // Opens the whole records at the front of `in` and writes their
  // application data to `out`; `used` tells how much of `in` was taken (whole
  // records only). Stops when no whole record is left, `out` is full, the
  // server closed (Closed()) or the stream is broken (ec: protocol_error for
  // anything malformed, unexpected or failing authentication,
  // connection_reset for a fatal alert from the server). Data of a record that did not fit in
  // `out` is kept and comes first on the next call.
  std::size_t Read(std::span<const char> in, std::size_t& used, std::span<char> out, std::error_code& ec);

  // The server sent close_notify: everything before it has been handed out.
  bool Closed() const { return closed_ && held_ == heldUsed_; }
  // The server updated its key and asked us to update ours; true once.
  bool TakeUpdateRequest() { return std::exchange(updateRequested_, false); }
  // Why the stream broke, for the log (no secret in it).
  const std::string& Failure() const { return failure_; }

 private:
  bool InstallKey();
  bool Handshake(std::string_view body);
  std::size_t Fail(std::error_code& ec, std::errc e, std::string why);

  Tls13Suite suite_;
  crypto::Hash hash_;
  std::string secret_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<unsigned char, crypto::kNonceSize> iv_{};
  std::uint64_t seq_ = 0;
  // A record's plaintext that did not fit in the caller's buffer.
  std::vector<char> plain_;
  std::size_t held_ = 0, heldUsed_ = 0;
  // Handshake messages may span records.
  std::string handshake_;
  bool closed_ = false;
  bool broken_ = false;
  bool updateRequested_ = false;
  std::string failure_;
  std::error_code error_;
};

}  // namespace qorv::core
