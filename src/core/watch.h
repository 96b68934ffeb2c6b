// Coarse time limits for connections: a handshake that must finish in time,
// a relay that closes when nothing moves. Every connection used to hold its
// own timer for these, which cost system calls to arm on every connection
// and a wake-up when the timer it replaced would have run out. Instead one
// timer per io context ticks once a second while any limit is set, and looks
// at all of them; a limit fires up to a second late.
//
// A Watch belongs to the io context of the executor it was made with and
// must be made, used and destroyed on that context's thread.
#pragma once

#include <chrono>
#include <functional>

#include "core/net.h"

namespace qorv::core {

class Watches;

class Watch {
 public:
  // Calls `due` each time `period` has passed; the watch goes on while
  // `due` returns true and ends (Expired()) when it returns false. `due`
  // may close streams, whose waiting operations then end on their own turn,
  // but must not destroy another watch.
  Watch(asio::any_io_executor ex, std::chrono::steady_clock::duration period, std::function<bool()> due);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool Expired() const { return expired_; }

 private:
  friend class Watches;
  Watches& owner_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  std::function<bool()> due_;
  bool expired_ = false;
  bool linked_ = false;
  Watch* prev_ = nullptr;
  Watch* after_ = nullptr;
};

}  // namespace qorv::core
