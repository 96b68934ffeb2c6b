// The system's resolver. getaddrinfo cannot be interrupted, so it runs on a
// thread of its own and the caller waits only as long as its token allows.
// Winsock offers the same calls, so one file serves both systems.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/netx.h"
#include "api/transport.h"
#ifdef _WIN32
#include "api/windows/winsock.h"
#endif

namespace qorv::api::netx {
namespace {

// Shared by the waiting caller and the lookup thread, and kept alive by whichever of them finishes
// last. The mutex guards done and result; result means nothing until done is true.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> result = std::vector<std::string>{};
};

std::string LookupFailure(int rc) {
#ifdef _WIN32
  // gai_strerror is not thread-safe on Windows.
  return "error " + std::to_string(rc);
#else
  return gai_strerror(rc);
#endif
}

Result<std::vector<std::string>> Resolve(const std::string& host) {
#ifdef _WIN32
  if (!WinsockReady()) return Fail(codes::kResolveFailed, "lookup " + host + ": Winsock unavailable");
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(codes::kResolveFailed, "lookup " + host + ": " + LookupFailure(rc));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    // The address bytes sit at different offsets in the two structures, so the family picks the
    // cast. Whatever is not AF_INET is read as IPv6.
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, src, buf, sizeof buf)) {
      std::string s = buf;
      bool dup = false;
      // Duplicates are dropped by their text form, and the resolver's order is kept.
      for (const auto& o : out) dup = dup || o == s;
      if (!dup) out.push_back(s);
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail(codes::kResolveFailed, "lookup " + host + ": no addresses");
  return out;
}

class SystemResolverImpl final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const Token& token, const std::string& host) override {
    auto lookup = std::make_shared<Lookup>();
    // The thread owns copies of the host and the shared pointer, because it may still be inside
    // getaddrinfo after a cancelled caller has returned.
    std::thread([lookup, host] {
      auto r = Resolve(host);
      std::lock_guard lock(lookup->mu);
      lookup->result = std::move(r);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
    // Taking the mutex keeps the notify from falling between the waiter's check and its sleep. The
    // callback is registered before this function locks the mutex, and on return the lock is
    // released before reg is destroyed.
    auto reg = token.OnCancel([lookup] {
      std::lock_guard lock(lookup->mu);
      lookup->cv.notify_all();
    });
    std::unique_lock lock(lookup->mu);
    lookup->cv.wait(lock, [&] { return lookup->done || token.Cancelled(); });
    // A finished lookup wins over a cancellation that arrives at the same time.
    if (!lookup->done) return Fail(codes::kCancelled, "lookup " + host + ": " + token.Err().Code());
    return lookup->result;
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  // The pointer is deliberately not deleted, so the resolver stays usable while other static
  // objects are destroyed at exit.
  static auto* r = new std::shared_ptr<Resolver>(std::make_shared<SystemResolverImpl>());
  return *r;
}

}  // namespace qorv::api::netx
