// What keeps clients that never authenticate from wearing the inbounds down:
// a cap on connections still in their handshake, and a log of failed
// authentications that cannot be flooded.
//
// Both are shared by the io threads of one inbound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace qorv::core {

// Connections that have not finished their handshake (greeting,
// credentials, request). A client on this machine could otherwise open
// connections and say nothing until the handshake deadline, over and over,
// and hold the root core's descriptors and memory; past the cap a new
// connection is closed at once. A real client's handshake takes well under a
// millisecond, so the cap is met only by such a flood.
class HandshakeGate {
 public:
  static constexpr std::size_t kMaxOpen = 256;

  class Slot {
   public:
    explicit Slot(HandshakeGate* g) : gate_(g) {}
    Slot(Slot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() { Release(); }
    void Release() {
      if (gate_) gate_->open_.fetch_sub(1, std::memory_order_relaxed);
      gate_ = nullptr;
    }

   private:
    HandshakeGate* gate_;
  };

  // A slot for a new connection; none when kMaxOpen are taken.
  std::optional<Slot> Enter();

 private:
  std::atomic<std::size_t> open_{0};
};

// At most one line per kEvery for failures of one kind; the next line says
// how many went unlogged in between. Stored as plain state so the rule can
// be checked with made-up times.
class FailureLog {
 public:
  static constexpr std::chrono::seconds kEvery{10};
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Verdict {
    bool log = false;
    std::uint64_t unlogged = 0;  // failures since the last line, not logged
  };
  Verdict Note(TimePoint now);

 private:
  std::mutex mu_;
  std::optional<TimePoint> last_;
  std::uint64_t unlogged_ = 0;
};

}  // namespace qorv::core
