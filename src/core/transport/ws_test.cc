// The WebSocket frame reader on what a server sends: the three length forms
// (including a 16-bit length of exactly 127, which once was read again as the
// 64-bit form), masked payloads, pings between data frames, and a close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/transport/transport.h"

namespace qorv::core {
namespace {

// Hands out its bytes in small pieces, then the end.
class Bytes final : public Stream {
 public:
  Bytes(asio::any_io_executor ex, std::string data) : ex_(std::move(ex)), data_(std::move(data)) {}
  asio::any_io_executor Executor() override { return ex_; }
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    if (at_ >= data_.size()) {
      ec = asio::error::eof;
      co_return 0;
    }
    // At most 3 bytes per read, so headers, length fields and masks arrive split and the reader
    // has to gather them over several calls.
    std::size_t n = std::min({buf.size(), data_.size() - at_, std::size_t{3}});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    ec = {};
    co_return n;
  }
  awaitable<void> WriteAll(std::span<const char> data, std::error_code& ec) override {
    written_.append(data.data(), data.size());
    ec = {};
    co_return;
  }
  void ShutdownWrite() override {}
  // Moves to the end of the data, so later reads report eof.
  void Close() override { at_ = data_.size(); }
  std::string written_;

 private:
  asio::any_io_executor ex_;
  std::string data_;
  std::size_t at_ = 0;
};

// Builds a server frame with FIN set. form 0 picks the shortest length form, 16 forces the 16-bit
// field on a short payload and 64 forces the 64-bit one. So 127 bytes with form 16 give 126, 0x00,
// 0x7F.
std::string Frame(unsigned char op, const std::string& payload, bool masked = false, int form = 0) {
  std::string f(1, static_cast<char>(0x80 | op));
  unsigned char m = masked ? 0x80 : 0;
  std::size_t n = payload.size();
  if (form == 0 && n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (form != 64 && n < 65536) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  std::string body = payload;
  if (masked) {
    // A fixed key with four different bytes, so unmasking that slips by one position gives wrong
    // text.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return f + body;
}

// Reads until the first error and returns what came before it, leaving the error in last. The loop
// count and the time limit on run_for keep a reader that makes no progress from hanging the test.
std::string ReadAll(const std::string& wire, std::error_code& last) {
  asio::io_context io;
  std::string out;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto s = NewWsStream(std::make_unique<Bytes>(io.get_executor(), wire), "");
        // Smaller than several test payloads, so a frame has to be handed out over more than one
        // ReadSome.
        char buf[100];
        for (int i = 0; i < 100000; ++i) {
          std::size_t n = co_await s->ReadSome(buf, last);
          out.append(buf, n);
          if (last) break;
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  return out;
}

TEST(WsStream, ReadsEveryLengthFormAndStopsAtClose) {
  std::string p127(127, 'a'), p300(300, 'b'), p200(200, 'c'), p5 = "hello";
  // The ping sits between data frames and its payload must not show up in the output. The 200
  // bytes are both masked and in the 64-bit form, so their header has the full 14 bytes.
  std::string wire = Frame(2, p127, false, 16) + Frame(2, p300) + Frame(9, "ping") + Frame(2, p200, true, 64) +
                     Frame(2, p5, true) + Frame(8, "") + Frame(2, "after close");
  std::error_code ec;
  std::string got = ReadAll(wire, ec);
  // The absence of "after close" is what shows the reader stopped at the close frame; the eof
  // alone would also come from running out of bytes.
  EXPECT_EQ(got, p127 + p300 + p200 + p5);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(WsStream, RefusesBrokenFrames) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // In the first case 0xc0 sets bits 63 and 62 of the length, so len >> 62 is 3; its size is given
  // as 10 because the text holds NUL bytes. The ping is one byte over the limit of 125.
  const Case cases[] = {
      {"64-bit length with the top bits set", std::string("\x82\x7f\xc0\x00\x00\x00\x00\x00\x00\x01", 10)},
      {"control frame over 125 bytes", Frame(9, std::string(126, 'x'), false, 16)},
      {"unknown opcode", Frame(3, "x")},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The valid frame in front checks that data before the broken frame is still delivered.
    std::string got = ReadAll(Frame(2, "ok") + c.wire, ec);
    EXPECT_EQ(got, "ok") << c.name;
    EXPECT_EQ(ec, std::make_error_code(std::errc::protocol_error)) << c.name;
  }
}

}  // namespace
}  // namespace qorv::core
