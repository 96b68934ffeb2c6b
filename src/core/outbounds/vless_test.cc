// The vless answer's header (version, add-on length, add-ons) is cut off the
// first data wherever the server's bytes happen to split, and the data
// behind it comes out whole and in order.
#include <gtest/gtest.h>

#include <string>

#include "core/outbounds/shadowsocks.h"
#include "core/test_peers.h"

namespace qorv::core {
namespace {

// Everything the stream gives until it ends, and how it ended.
std::pair<std::string, std::error_code> ReadAll(const std::string& wire, std::size_t piece, std::size_t bufSize) {
  asio::io_context io;
  std::string out;
  std::error_code end;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        StreamPtr s = NewVlessStream(std::make_unique<testing::PiecesStream>(
            io.get_executor(), wire, [piece](std::size_t, std::size_t) { return piece; }));
        std::string buf(bufSize, '\0');
        for (int i = 0; i < 10000; ++i) {
          std::error_code ec;
          std::size_t n = co_await s->ReadSome(buf, ec);
          if (ec) {
            end = ec;
            co_return;
          }
          out.append(buf.data(), n);
        }
      },
      asio::detached);
  io.run();
  return {out, end};
}

TEST(VlessAnswer, HeaderIsCutWhereverTheBytesSplit) {
  const std::string body = "HTTP/1.1 200 OK\r\n\r\nthe body";
  const std::string addons(7, '\x5a');
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"no add-ons", std::string("\0\0", 2) + body},
      {"seven add-on bytes", std::string("\0\7", 2) + addons + body},
      {"255 add-on bytes", std::string("\0\xff", 2) + std::string(255, 'x') + body},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{9}, std::size_t{4096}}) {
      for (std::size_t bufSize : {std::size_t{1}, std::size_t{5}, std::size_t{16384}}) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) + ", reads of " +
                     std::to_string(bufSize));
        auto [out, end] = ReadAll(c.wire, piece, bufSize);
        EXPECT_EQ(out, body);
        EXPECT_EQ(end, asio::error::eof);
      }
    }
  }
}

TEST(VlessAnswer, WrongVersionAndEndsInsideTheHeaderAreErrors) {
  struct Case {
    const char* name;
    std::string wire;
    bool protocolError;  // otherwise the plain end of the stream
  };
  const Case cases[] = {
      {"version 1", std::string("\1\0", 2) + "data", true},
      {"ends after the version", std::string("\0", 1), false},
      {"ends inside the add-ons", std::string("\0\5ab", 4), false},
      {"header and nothing else", std::string("\0\2ab", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, end] = ReadAll(c.wire, 1, 64);
    EXPECT_EQ(out, "");
    if (c.protocolError) EXPECT_EQ(end, std::make_error_code(std::errc::protocol_error));
    else EXPECT_EQ(end, asio::error::eof);
  }
}

}  // namespace
}  // namespace qorv::core
