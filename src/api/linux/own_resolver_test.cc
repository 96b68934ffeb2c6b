// The program's own resolver against small DNS servers on loopback: answers,
// the server order and the fall-over to the next one, refusals, and a
// look-up that a silent server would hold is ended by the caller's token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "api/own_resolver.h"
#include "base/error_codes.h"

namespace qorv::api::netx {
namespace {

using namespace std::chrono_literals;

// One UDP DNS server on loopback: A and AAAA records from a table, NXDOMAIN
// for other names; a silent one never answers. Counts the queries it saw.
class DnsServer {
 public:
  DnsServer(int family, std::map<std::string, std::vector<std::string>> table, bool silent = false)
      : table_(std::move(table)), silent_(silent) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DnsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Queries() const { return queries_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      ++queries_;
      if (silent_) continue;
      // The question: labels, then type and class.
      std::string name;
      std::size_t i = 12;
      while (i < static_cast<std::size_t>(n) && q[i] != 0) {
        const std::size_t len = q[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + i + 1), len);
        i += len + 1;
      }
      const std::size_t qend = i + 5;
      if (qend > static_cast<std::size_t>(n)) continue;
      const int type = q[i + 1] << 8 | q[i + 2];
      std::string out(reinterpret_cast<const char*>(q), qend);
      out[2] = static_cast<char>(0x81);  // answer, recursion desired
      out[3] = static_cast<char>(0x80);  // recursion available
      out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
      auto it = table_.find(name);
      if (it == table_.end()) {
        out[3] = static_cast<char>(0x83);  // NXDOMAIN
      } else {
        int count = 0;
        for (const std::string& a : it->second) {
          const bool v6 = a.find(':') != std::string::npos;
          if ((type == 1 && v6) || (type == 28 && !v6)) continue;
          unsigned char raw[16];
          inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), raw);
          const char rr[] = {'\xc0', '\x0c', 0, static_cast<char>(type), 0, 1, 0, 0, 0, 60, 0,
                             static_cast<char>(v6 ? 16 : 4)};
          out.append(rr, sizeof rr);
          out.append(reinterpret_cast<const char*>(raw), v6 ? 16 : 4);
          ++count;
        }
        out[7] = static_cast<char>(count);
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  std::map<std::string, std::vector<std::string>> table_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

const std::map<std::string, std::vector<std::string>> kZone = {
    {"api.qorv.test", {"192.0.2.7", "2001:db8::7"}},
    {"node.qorv.test", {"198.51.100.9"}},
};

std::string V4(const DnsServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

TEST(OwnResolverTest, AnswersFromTheServersItIsGiven) {
  DnsServer good(AF_INET, kZone);
  DnsServer good6(AF_INET6, kZone);
  DnsServer silent(AF_INET, kZone, /*silent=*/true);
  struct Case {
    const char* what;
    std::vector<std::string> servers;
    std::string host;
    std::vector<std::string> want;  // empty: resolve_failed
  };
  const std::vector<Case> cases = {
      {"both families", {V4(good)}, "api.qorv.test", {"192.0.2.7", "2001:db8::7"}},
      {"one family", {V4(good)}, "node.qorv.test", {"198.51.100.9"}},
      {"an IPv6 server", {"[::1]:" + std::to_string(good6.Port())}, "node.qorv.test", {"198.51.100.9"}},
      // What the system lists may be bare or bracketed IPv6 (port 53, where
      // nothing answers here): they must not spoil the rest of the list.
      {"IPv6 entries without a port", {"::1", "[::1]", V4(good)}, "node.qorv.test", {"198.51.100.9"}},
      {"entries that are no address are skipped", {"dns.example", "[::1", "10.0.0.1:99999", V4(good)},
       "node.qorv.test", {"198.51.100.9"}},
      {"a silent server, then one that answers", {V4(silent), V4(good)}, "node.qorv.test", {"198.51.100.9"}},
      {"an unknown name", {V4(good)}, "nothing.qorv.test", {}},
      {"no server at all", {}, "api.qorv.test", {}},
      {"no name", {V4(good)}, "", {}},
  };
  for (const Case& c : cases) {
    auto r = NewInProcessResolver([&] { return c.servers; });
    ASSERT_TRUE(r);
    auto got = r->LookupHost(Token(), c.host);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Code(), codes::kResolveFailed) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    std::vector<std::string> sorted = *got, want = c.want;
    std::sort(sorted.begin(), sorted.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want) << c.what;
  }
  // The servers are asked in order: the silent one first, then the next.
  EXPECT_GE(silent.Queries(), 1);
}

TEST(OwnResolverTest, ServersAreReadAtEachLookup) {
  DnsServer first(AF_INET, {{"api.qorv.test", {"192.0.2.1"}}});
  DnsServer second(AF_INET, {{"api.qorv.test", {"192.0.2.2"}}});
  std::vector<std::string> servers = {V4(first)};
  auto r = NewInProcessResolver([&] { return servers; });
  auto a = r->LookupHost(Token(), "api.qorv.test");
  servers = {V4(second)};
  auto b = r->LookupHost(Token(), "api.qorv.test");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(*b, std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(second.Queries(), 2);  // A and AAAA, from the second look-up only
}

TEST(OwnResolverTest, TheCallersTokenEndsALookupASilentServerHolds) {
  DnsServer silent(AF_INET, kZone, /*silent=*/true);
  auto r = NewInProcessResolver([&] { return std::vector<std::string>{V4(silent)}; });
  CancelSource source;
  std::thread canceller([&] {
    // Bounded: the look-up has started once the server saw a query.
    for (int i = 0; i < 400 && silent.Queries() == 0; ++i) std::this_thread::sleep_for(5ms);
    source.Cancel();
  });
  auto got = r->LookupHost(source.GetToken(), "api.qorv.test");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), codes::kCancelled);
  EXPECT_GE(silent.Queries(), 1);
}

}  // namespace
}  // namespace qorv::api::netx
