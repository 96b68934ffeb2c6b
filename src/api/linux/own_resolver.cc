// The program's own resolver while the kill switch holds: c-ares, one
// channel per look-up, its sockets marked before they connect so that the
// firewall lets them out (and the conntrack mark lets the answers in).
#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>
#include <optional>

#include "api/linux/own_mark.h"
#include "api/own_resolver.h"
#include "api/transport.h"

namespace qorv::api::netx {
namespace {

// Each try waits this long for an answer, two tries per server; the caller's
// token bounds the whole look-up.
constexpr int kTryMillis = 1500;
constexpr int kTries = 2;
// Caps each poll, so a cancelled token is noticed within about 50 ms even when no server answers.
constexpr int kSliceMillis = 50;

// ares_library_init is not thread-safe by itself; call_once lets look-ups start on several threads
// at once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One server of the list: "192.0.2.53", "192.0.2.53:5353", "2001:db8::53",
// "[2001:db8::53]" or "[2001:db8::53]:5353". c-ares' own text form refuses
// some of these (a bracketed address without a port), so the list is
// parsed here; an entry that is no address is skipped.
std::optional<ares_addr_port_node> ParseServer(const std::string& text) {
  // Zeroed, so `next` stays null until LookupHost links the list.
  ares_addr_port_node n{};
  std::string host = text;
  int port = 53;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || rest.size() > 6 || rest.find_first_not_of("0123456789", 1) != std::string::npos) {
        return std::nullopt;
      }
      port = std::stoi(rest.substr(1));
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means IPv4 with a port. Bare IPv6 text has at least two ("2001:db8::53"
    // has three), so it skips this branch and reaches inet_pton whole with port 53.
    const std::size_t colon = host.find(':');
    const std::string digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    port = std::stoi(digits);
    host = host.substr(0, colon);
  }
  if (port <= 0 || port > 65535) return std::nullopt;
  if (inet_pton(AF_INET, host.c_str(), &n.addr.addr4) == 1) {
    n.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &n.addr.addr6) == 1) {
    n.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  // Both ports are set because c-ares repeats a query over TCP when the UDP answer comes back
  // truncated. It takes them in host byte order.
  n.udp_port = port;
  n.tcp_port = port;
  return n;
}

// c-ares calls this on each new socket before connecting it. Any result but 0 would make it give
// the socket up, so a mark that could not be set does not end the look-up here.
int MarkBeforeConnect(ares_socket_t fd, int, void*) {
  MarkOwnSocket(fd);
  return 0;
}

// Lives on LookupHost's stack and is filled through a raw pointer, so OnAnswer must have run
// before LookupHost returns.
struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// Runs on the looking-up thread, inside ares_getaddrinfo, ares_process_fd or ares_cancel. `done`
// is set on failure too, since it is what ends the wait loop.
void OnAnswer(void* arg, int status, int, ares_addrinfo* result) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  out->status = status;
  if (status == ARES_SUCCESS && result) {
    for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      const void* src = n->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
      if (!inet_ntop(n->ai_family, src, buf, sizeof buf)) continue;
      std::string a = buf;
      // Repeats are dropped and the first position is kept, so the order c-ares gave survives.
      if (std::find(out->addresses.begin(), out->addresses.end(), a) == out->addresses.end()) {
        out->addresses.push_back(std::move(a));
      }
    }
  }
  // The callback owns the result; the addresses have been copied out as text by now.
  if (result) ares_freeaddrinfo(result);
}

// Owns one c-ares channel for one look-up. Copying is barred because two owners would destroy the
// same channel twice.
class Channel {
 public:
  Channel() = default;
  ~Channel() {
    if (ok_) ares_destroy(ch_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int Init() {
    ares_options o{};
    o.flags = ARES_FLAG_NOSEARCH;
    o.timeout = kTryMillis;
    o.tries = kTries;
    // Host names come from the hosts file first, as the system resolves them.
    char lookups[] = "fb";
    // The option is a non-const char*, hence the local array; c-ares makes its own copy, so the
    // array need not outlive Init.
    o.lookups = lookups;
    // c-ares reads just the fields named in this mask: a new option needs its bit here as well, or
    // it is ignored. ARES_OPT_TIMEOUTMS makes the time-out milliseconds.
    const int rc = ares_init_options(&ch_, &o, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
    ok_ = rc == ARES_SUCCESS;
    return rc;
  }
  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
  bool ok_ = false;
};

class OwnResolver final : public Resolver {
 public:
  explicit OwnResolver(std::function<std::vector<std::string>()> servers) : servers_(std::move(servers)) {}

  Result<std::vector<std::string>> LookupHost(const Token& token, const std::string& host) override {
    const std::string where = "lookup " + host;
    if (host.empty() || host.size() > 253) return Fail(codes::kResolveFailed, where + ": not a host name");
    if (token.Cancelled()) return Fail(codes::kCancelled, where + ": " + token.Err().Code());
    std::vector<ares_addr_port_node> list;
    for (const std::string& s : servers_ ? servers_() : std::vector<std::string>{}) {
      if (auto n = ParseServer(s)) list.push_back(*n);
    }
    if (list.empty()) return Fail(codes::kResolveFailed, where + ": no DNS server known");
    // Linked only once the list has stopped growing, since push_back may move the nodes. With
    // three servers, 0 points to 1, 1 to 2, and 2 keeps its null end.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) list[i].next = &list[i + 1];

    InitLibrary();
    Channel ch;
    if (int rc = ch.Init(); rc != ARES_SUCCESS) return Fail(codes::kResolveFailed, where + ": " + ares_strerror(rc));
    if (int rc = ares_set_servers_ports(ch.get(), list.data()); rc != ARES_SUCCESS) {
      return Fail(codes::kResolveFailed, where + ": DNS servers: " + ares_strerror(rc));
    }
    // Must precede ares_getaddrinfo, which may open its sockets at once.
    ares_set_socket_configure_callback(ch.get(), &MarkBeforeConnect, nullptr);

    Outcome out;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // Sorting would open probe sockets of its own; the dialer tries every
    // address anyway.
    hints.ai_flags = ARES_AI_NOSORT;
    // May finish before it returns, for instance from the hosts file; the loop below is then never
    // entered.
    ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, &OnAnswer, &out);

    while (!out.done) {
      if (token.Cancelled()) {
        // `out` is destroyed before `ch`, so the query has to end here; otherwise ares_destroy
        // would call OnAnswer with a dangling pointer.
        ares_cancel(ch.get());  // runs OnAnswer with ARES_ECANCELLED
        return Fail(codes::kCancelled, where + ": " + token.Err().Code());
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(ch.get(), socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const short ev = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                            (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
        if (ev) fds[n++] = pollfd{socks[i], ev, 0};
      }
      timeval tv{0, kSliceMillis * 1000};
      timeval max = tv;
      // The return value can be ignored: `tv` either receives a shorter wait or keeps the 50 ms it
      // started with.
      ares_timeout(ch.get(), &max, &tv);
      // Rounded up to whole milliseconds: 400 µs becomes 1 ms. Rounding down would give 0 and spin
      // until the time-out is due.
      const int wait = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
      const int ready = ::poll(fds, n, std::min(wait, kSliceMillis));
      if (ready <= 0) {
        ares_process_fd(ch.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        continue;
      }
      for (nfds_t i = 0; i < n; ++i) {
        // Errors and hang-ups count as readable, so that c-ares reads the socket, meets the error
        // and moves on.
        const bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        const bool w = fds[i].revents & POLLOUT;
        if (r || w) ares_process_fd(ch.get(), r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
    if (out.status != ARES_SUCCESS) return Fail(codes::kResolveFailed, where + ": " + ares_strerror(out.status));
    if (out.addresses.empty()) return Fail(codes::kResolveFailed, where + ": no addresses");
    return out.addresses;
  }

 private:
  std::function<std::vector<std::string>()> servers_;
};

}  // namespace

// `servers` is kept and called on the thread of each look-up, so whatever it captures must outlive
// the resolver.
std::shared_ptr<Resolver> NewInProcessResolver(std::function<std::vector<std::string>()> servers) {
  return std::make_shared<OwnResolver>(std::move(servers));
}

}  // namespace qorv::api::netx
