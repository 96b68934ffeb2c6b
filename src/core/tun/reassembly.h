// Reassembly of fragmented IP datagrams that programs send into the adapter
// (a UDP datagram larger than the MTU leaves the sender's stack in pieces).
//
// The pieces come from any program on the machine, so the state is bounded:
// at most `maxSets` datagrams are pending at once (the oldest is evicted to
// make room), each is at most one IP datagram long (64 KiB), and a set that
// stays incomplete for `timeout` is dropped. A piece that overlaps another
// one differently drops its whole set, as a modern kernel does: overlaps are
// how filters get fooled, and no honest sender produces them. An exact
// repeat of a piece (a duplicate on the wire) is ignored.
//
// Used from the adapter's one packet thread; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tun/packet.h"

namespace qorv::core::tun {

struct ReassemblyLimits {
  std::size_t maxSets = 64;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Status : unsigned char {
    kPending,   // kept; the datagram is not whole yet
    kDone,      // `out` holds the whole datagram as one unfragmented packet
    kDropped,   // a bad piece (or an overlap that dropped its set)
  };

  explicit Reassembler(ReassemblyLimits l = ReassemblyLimits()) : l_(l) {}

  // Takes one packet that Parse reported as kFragment.
  Status Add(std::span<const std::uint8_t> pkt, Clock::time_point now, std::vector<std::uint8_t>& out);

  // Drops sets older than the timeout; Add also does it for the set it meets.
  void Expire(Clock::time_point now);

  std::size_t Pending() const { return sets_.size(); }

 private:
  struct Key {
    bool v6 = false;
    std::uint8_t proto = 0;  // IPv4 only: part of the key there
    std::uint32_t id = 0;
    IpAddr src, dst;
    bool operator==(const Key&) const = default;
  };
  struct Piece {
    std::size_t off, len;
  };
  struct Set {
    Key key;
    Clock::time_point first;
    std::vector<std::uint8_t> header;  // IP header (and unfragmentable part) of the piece at offset 0
    std::uint8_t nextHeader = 0;       // IPv6: the fragment header's next header
    std::size_t nextAt = 0;            // IPv6: where in `header` the byte naming the fragment header is
    std::vector<std::uint8_t> data;    // payload bytes by offset
    std::vector<Piece> pieces;         // sorted by offset, never overlapping
    std::size_t total = 0;             // payload length, known once the last piece came
    bool haveLast = false;
  };

  Set* Find(const Key& k, Clock::time_point now);
  bool Place(Set& s, std::size_t off, std::span<const std::uint8_t> payload, bool more, bool& drop);
  bool Complete(const Set& s) const;
  void Emit(const Set& s, std::vector<std::uint8_t>& out) const;

  ReassemblyLimits l_;
  std::vector<Set> sets_;  // few: a linear search is cheaper than hashing
};

}  // namespace qorv::core::tun
