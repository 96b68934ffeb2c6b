// WebSocket client stream: our bytes travel as masked binary frames, the
// server's come back unmasked; control frames are answered or ignored.
#include <openssl/rand.h>

#include <cstring>

#include "base/base64.h"
#include "core/crypto/aead.h"
#include "core/transport/transport.h"

namespace qorv::core {
namespace {

// Limit handed to ReadUntil for the server's response header, so a server cannot make the client
// buffer without end.
constexpr std::size_t kMaxHead = 16 * 1024;


// Changes bytes in place and keeps the length, so an offset found in the lowered copy is valid in
// the original too. WsHandshake depends on this.
std::string LowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Presents the payloads as one byte stream; frame boundaries are not passed on. buf_ holds raw
// wire bytes with pos_ as the read position, and remaining_ counts the payload bytes of the
// current data frame not yet handed out. A new header is parsed only when remaining_ is 0.
class WsStream final : public Stream {
 public:
  WsStream(StreamPtr inner, std::string leftover) : inner_(std::move(inner)), buf_(std::move(leftover)) {}
  asio::any_io_executor Executor() override { return inner_->Executor(); }

  awaitable<std::size_t> ReadSome(std::span<char> out, std::error_code& ec) override {
    for (;;) {
      // Bytes that came in together with a header are used up before the inner stream is read
      // again, otherwise the payload would be out of order.
      if (remaining_ > 0 && pos_ < buf_.size()) {
        std::size_t n = std::min({out.size(), remaining_, buf_.size() - pos_});
        std::memcpy(out.data(), buf_.data() + pos_, n);
        if (masked_) Unmask(out.data(), n);
        pos_ += n;
        remaining_ -= n;
        Compact();
        ec = {};
        co_return n;
      }
      // buf_ is used up at this point. The read is capped at remaining_ so that it cannot swallow
      // the next frame's header.
      if (remaining_ > 0) {
        // Payload bytes straight into the caller's buffer: no extra copy
        // for the bulk of a download.
        std::size_t n = co_await inner_->ReadSome(out.first(std::min(out.size(), remaining_)), ec);
        if (ec) co_return 0;
        if (masked_) Unmask(out.data(), n);
        remaining_ -= n;
        co_return n;
      }
      if (!co_await NextFrame(ec)) co_return 0;
    }
  }

  awaitable<void> WriteAll(std::span<const char> data, std::error_code& ec) override {
    ec = {};
    // Without this an empty write would still send a frame with no payload.
    if (data.empty()) co_return;
    co_await SendFrame(0x2, data, ec);
  }

  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

 private:
  // Reads one frame header; payload bytes are then handed out by ReadSome.
  // False with ec set at the end of the stream or on a broken frame.
  awaitable<bool> NextFrame(std::error_code& ec) {
    for (;;) {
      if (!co_await Need(2, ec)) co_return false;
      auto b0 = static_cast<unsigned char>(buf_[pos_]);
      auto b1 = static_cast<unsigned char>(buf_[pos_ + 1]);
      // The two fixed bytes tell how long the header is: a second byte of 0xFE means length code
      // 126 plus a mask, so 2 + 2 + 4 = 8 bytes.
      std::size_t head = 2;
      std::uint64_t len = b1 & 0x7f;
      if (len == 126) head += 2;
      if (len == 127) head += 8;
      if (b1 & 0x80) head += 4;
      if (!co_await Need(head, ec)) co_return false;
      // Taken only after Need, whose append may move the buffer and leave an earlier pointer
      // dangling.
      const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
      // The length form is decided by the 7-bit code alone: a 16-bit length
      // that happens to be 127 must not be read again as the 64-bit form.
      if (len == 126) {
        len = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
        // Refuses lengths of 2^62 and more before the value is stored in remaining_.
        if (len >> 62) {
          ec = std::make_error_code(std::errc::protocol_error);
          co_return false;
        }
      }
      masked_ = (b1 & 0x80) != 0;
      if (masked_) std::memcpy(mask_, p + head - 4, 4);
      // The mask starts over with each frame. Within a frame maskAt_ carries on from one ReadSome
      // to the next, so a payload read in pieces still lines up with its key.
      maskAt_ = 0;
      pos_ += head;
      unsigned op = b0 & 0x0f;
      // Continuation, text and binary frames are treated alike, and the FIN bit is not looked at,
      // so a fragmented message simply reads on. An empty frame has nothing to hand out, so the
      // loop moves to the next header.
      if (op == 0x0 || op == 0x1 || op == 0x2) {
        remaining_ = static_cast<std::size_t>(len);
        Compact();
        if (remaining_ > 0) co_return true;
        continue;
      }
      // Control frames: at most 125 bytes, read whole.
      if (len > 125) {
        ec = std::make_error_code(std::errc::protocol_error);
        co_return false;
      }
      if (!co_await Need(static_cast<std::size_t>(len), ec)) co_return false;
      std::string payload = buf_.substr(pos_, static_cast<std::size_t>(len));
      if (masked_) Unmask(payload.data(), payload.size());
      pos_ += static_cast<std::size_t>(len);
      Compact();
      // A close frame ends the stream as eof, even if more bytes follow it.
      if (op == 0x8) {
        ec = asio::error::eof;
        co_return false;
      }
      // SendFrame builds in the shared frame_, so a ping that arrives while a write is still
      // sending from it is skipped and gets no pong.
      if (op == 0x9 && !writing_) {
        co_await SendFrame(0xA, payload, ec);
        if (ec) co_return false;
      }
      // Pongs, and pings whether answered or skipped, go on to the next header; other opcodes are
      // an error.
      if (op != 0x9 && op != 0xA) {
        ec = std::make_error_code(std::errc::protocol_error);
        co_return false;
      }
    }
  }

  // Makes at least n unread bytes available from pos_ without consuming them. It may read more
  // than asked; the surplus stays in buf_ for the next header or for ReadSome.
  awaitable<bool> Need(std::size_t n, std::error_code& ec) {
    char chunk[8192];
    while (buf_.size() - pos_ < n) {
      std::size_t got = co_await inner_->ReadSome(chunk, ec);
      if (ec) co_return false;
      buf_.append(chunk, got);
    }
    ec = {};
    co_return true;
  }

  // Resets only once everything is consumed, which costs no copying; unread bytes are not moved.
  void Compact() {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }

  void Unmask(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask_[maskAt_++ & 3]);
  }

  // Sends one complete message per call, with FIN set and a fresh random key, since the protocol
  // requires client frames to be masked. frame_ is a member, so its capacity is reused between
  // writes.
  awaitable<void> SendFrame(unsigned op, std::span<const char> data, std::error_code& ec) {
    writing_ = true;
    unsigned char key[4];
    RAND_bytes(key, 4);
    frame_.clear();
    frame_.push_back(static_cast<char>(0x80 | op));
    std::size_t n = data.size();
    // The shortest length form is used: 5 fits in the second byte, while 300 is sent as 126
    // followed by 0x01 0x2C.
    if (n < 126) {
      frame_.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame_.push_back(static_cast<char>(0x80 | 126));
      frame_.push_back(static_cast<char>(n >> 8));
      frame_.push_back(static_cast<char>(n & 0xff));
    } else {
      frame_.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) frame_.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    }
    frame_.append(reinterpret_cast<char*>(key), 4);
    std::size_t at = frame_.size();
    frame_.append(data.data(), n);
    // Whole words at a time: masking is the per-byte cost of this transport.
    std::uint32_t k32;
    std::memcpy(&k32, key, 4);
    // The key is repeated twice in memory order, so XOR by word gives the same bytes on either
    // endianness.
    std::uint64_t k64 = static_cast<std::uint64_t>(k32) << 32 | k32;
    char* p = frame_.data() + at;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= k64;
      std::memcpy(p + i, &w, 8);
    }
    // i is a multiple of 8 here, so the tail starts again at key[0]. For n = 13 one word covers
    // bytes 0 to 7 and this loop does bytes 8 to 12.
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
    co_await inner_->WriteAll(frame_, ec);
    writing_ = false;
  }

  StreamPtr inner_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t remaining_ = 0;
  bool masked_ = false;
  unsigned char mask_[4]{};
  std::size_t maskAt_ = 0;
  std::string frame_;
  bool writing_ = false;
};

}  // namespace

StreamPtr NewWsStream(StreamPtr inner, std::string leftover) {
  return std::make_unique<WsStream>(std::move(inner), std::move(leftover));
}

awaitable<Result<StreamPtr>> WsHandshake(StreamPtr inner, const WsSettings& s, const std::string& host) {
  std::string rawKey(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(rawKey.data()), 16);
  std::string key = Base64Encode(rawKey);
  // The configured host wins over the caller's fallback. ParseWs has already refused line breaks
  // in the path, host and headers pasted into the request below.
  std::string hostHeader = s.host.empty() ? host : s.host;
  std::string req = "GET " + s.path + " HTTP/1.1\r\nHost: " + hostHeader +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : s.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  std::error_code ec;
  co_await inner->WriteAll(req, ec);
  std::string head;
  // After a failed write the read is skipped, and ec still carries the write error for the check
  // below.
  std::size_t end = ec ? 0 : co_await ReadUntil(*inner, head, "\r\n\r\n", kMaxHead, ec);
  if (ec) co_return Fail(codes::kWsFailed, "websocket handshake: " + ec.message());
  std::string status = head.substr(0, head.find("\r\n"));
  if (status.rfind("HTTP/1.1 101", 0) != 0)
    co_return Fail(codes::kWsFailed, "websocket handshake refused: " + status.substr(0, 80));
  // The server proves it understood the upgrade by hashing our key with the fixed GUID from RFC
  // 6455.
  std::string want = Base64Encode(crypto::Sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
  // Only the header block is searched, not bytes that arrived after it.
  std::string lower = LowerAscii(head.substr(0, end));
  auto at = lower.find("\r\nsec-websocket-accept:");
  bool ok = false;
  if (at != std::string::npos) {
    // 23 is the length of the search text: 2 for the line break, 20 for the name and 1 for the
    // colon. The value is cut from head, not lower, because base64 is case-sensitive.
    std::size_t v = at + 23;
    std::size_t e = head.find("\r\n", v);
    std::string got = head.substr(v, e - v);
    while (!got.empty() && got.front() == ' ') got.erase(got.begin());
    while (!got.empty() && got.back() == ' ') got.pop_back();
    ok = got == want;
  }
  if (!ok) co_return Fail(codes::kWsFailed, "websocket handshake: the server's Sec-WebSocket-Accept does not match");
  // The server may send its first frames along with the response, so whatever follows the header
  // becomes the stream's initial buffer.
  co_return StreamPtr(std::make_unique<WsStream>(std::move(inner), head.substr(end)));
}

}  // namespace qorv::core
