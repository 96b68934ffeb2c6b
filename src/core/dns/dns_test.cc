// The resolver takes an answer only from the server it asked, on the port it
// asked, and only for the question it asked. A loopback server of the
// test's own sends a forged answer first and the real one after it: the
// forged one must be passed over and the real one taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/dns/dns.h"
#include "core/log.h"
#include "core/outbounds/outbound.h"

namespace qorv::core {
namespace {

int UdpSocket(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void PutU16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

std::string Name(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

// How a forged answer differs from the real one.
struct Forgery {
  const char* what;
  bool otherPort = false;
  int idDelta = 0;
  const char* name = nullptr;  // question name instead of the one asked
  std::uint16_t type = 0;      // question type instead of the one asked
  std::uint16_t qclass = 1;
  bool twoQuestions = false;
};

// An A answer to `query` (one question for `asked`) with one address.
std::string Answer(const std::string& query, const std::string& asked, const Forgery& f, const std::string& ip4) {
  std::string r;
  auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(query[0]) << 8 | static_cast<unsigned char>(query[1])) +
                                       f.idDelta);
  PutU16(r, id);
  PutU16(r, 0x8180);
  PutU16(r, f.twoQuestions ? 2 : 1);
  PutU16(r, 1);
  PutU16(r, 0);
  PutU16(r, 0);
  std::string question = Name(f.name ? f.name : asked);
  PutU16(question, f.type ? f.type : 1);
  PutU16(question, f.qclass);
  r += question;
  if (f.twoQuestions) r += question;
  r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
  r += ip4;
  return r;
}

// Answers each query with the forgery first, then the truth 1.2.3.4.
class ForgingDns {
 public:
  ForgingDns(Forgery f, std::string asked) : forgery_(f), asked_(std::move(asked)) {
    fd_ = UdpSocket(port_);
    std::uint16_t unused = 0;
    spoof_ = UdpSocket(unused);
    thread_ = std::thread([this] { Run(); });
  }
  ~ForgingDns() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(spoof_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Run() {
    for (int i = 0; i < 400 && !stop_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 25) <= 0) continue;
      char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      std::string query(q, static_cast<std::size_t>(n));
      std::string forged = Answer(query, asked_, forgery_, std::string("\x06\x06\x06\x06", 4));
      const Forgery none{};
      std::string real = Answer(query, asked_, none, std::string("\x01\x02\x03\x04", 4));
      sendto(forgery_.otherPort ? spoof_ : fd_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from),
             flen);
      sendto(fd_, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  Forgery forgery_;
  std::string asked_;
  int fd_ = -1, spoof_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

TEST(DnsResolver, TakesOnlyTheAnswerFromTheServerAskedToTheQuestionAsked) {
  const Forgery cases[] = {
      {.what = "from another port", .otherPort = true},
      {.what = "with another id", .idDelta = 1},
      {.what = "for another name", .name = "evil.test"},
      {.what = "for another type", .type = 28},
      {.what = "for another class", .qclass = 3},
      {.what = "with two questions", .twoQuestions = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForgingDns server(c, "Asked.Test");
    Logger log;
    DnsConfig cfg;
    cfg.servers.push_back({"udp://127.0.0.1:" + std::to_string(server.Port()), 53, {}});
    cfg.disableCache = true;
    cfg.queryStrategy = "UseIPv4";
    auto built = DnsResolver::Build(cfg, &log);
    ASSERT_TRUE(built);
    auto& resolver = **built;
    resolver.SetRoute([](asio::any_io_executor ex, Destination) -> awaitable<Result<PacketConnPtr>> {
      SystemDialer direct(nullptr, "AsIs", 0, 5);
      co_return co_await direct.DialPacket(ex);
    });
    asio::io_context io;
    std::optional<Result<std::vector<asio::ip::address>>> got;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { got = co_await resolver.Lookup(io.get_executor(), "asked.test", Family::kV4); },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << (*got).error().Text();
    ASSERT_EQ((*got)->size(), 1u);
    EXPECT_EQ((*got)->front().to_string(), "1.2.3.4");
  }
}

}  // namespace
}  // namespace qorv::core
