/*
 * Puts fragmented IPv4 and IPv6 datagrams back together, one piece per Add call, with pieces
 * accepted in any order. Add first expires old sets, reads the piece's headers, finds or creates
 * the set for its key in sets_, and places the payload there. Once the offset-zero header and
 * every byte up to the last piece's end are held, the packet is written to out and its set erased.
 * A malformed piece is dropped alone, while one that contradicts its set takes the whole set with
 * it.
 */
#include "core/tun/reassembly.h"

#include <algorithm>
#include <cstring>

namespace qorv::core::tun {
namespace {

constexpr std::size_t kMaxIpLength = 0xffff;

// What one piece says about itself.
struct Fragment {
  std::size_t headerLen = 0;  // bytes before the payload that the whole datagram keeps
  std::size_t nextAt = 0;     // IPv6: offset of the byte that names the fragment header
  std::uint8_t nextHeader = 0;
  std::size_t off = 0;
  bool more = false;
  std::span<const std::uint8_t> payload;
};

bool ReadV4(std::span<const std::uint8_t> b, Fragment& f, std::uint32_t& id, std::uint8_t& proto) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return false;
  std::size_t ihl = static_cast<std::size_t>(b[0] & 0x0f) * 4;
  std::size_t total = Get16(&b[2]);
  if (ihl < 20 || total < ihl || total > b.size()) return false;
  std::uint16_t frag = Get16(&b[6]);
  id = Get16(&b[4]);
  proto = b[9];
  f.headerLen = ihl;
  f.off = static_cast<std::size_t>(frag & 0x1fff) * 8;
  f.more = (frag & 0x2000) != 0;
  // Cutting at the IP total length keeps trailing buffer bytes out of the payload, where they
  // would shift the computed end of the piece.
  f.payload = b.subspan(ihl, total - ihl);
  return true;
}

bool ReadV6(std::span<const std::uint8_t> b, Fragment& f, std::uint32_t& id) {
  if (b.size() < 40 || (b[0] >> 4) != 6) return false;
  std::size_t total = 40 + static_cast<std::size_t>(Get16(&b[4]));
  if (total > b.size()) return false;
  std::uint8_t next = b[6];
  // nextAt trails the walk by one header, because Emit must later patch the byte that said 44.
  // With one 8-byte hop-by-hop header it ends at 40 and off at 48.
  std::size_t nextAt = 6, off = 40;
  // The headers in front of the fragment header stay with the datagram;
  // the walk is as bounded as the one in Parse.
  for (int i = 0; i < 8 && next != 44; ++i) {
    if (next != 0 && next != 43 && next != 60 && next != 51) return false;
    if (total - off < 8) return false;
    std::size_t len = next == 51 ? (static_cast<std::size_t>(b[off + 1]) + 2) * 4
                                 : (static_cast<std::size_t>(b[off + 1]) + 1) * 8;
    if (len > total - off) return false;
    next = b[off];
    nextAt = off;
    off += len;
  }
  if (next != 44 || total - off < 8) return false;
  f.headerLen = off;
  f.nextAt = nextAt;
  f.nextHeader = b[off];
  std::uint16_t fo = Get16(&b[off + 2]);
  // The low three bits are not offset: 0x05a9 gives 181 * 8 = 1448 with more set.
  f.off = static_cast<std::size_t>(fo >> 3) * 8;
  f.more = (fo & 1) != 0;
  id = static_cast<std::uint32_t>(b[off + 4]) << 24 | static_cast<std::uint32_t>(b[off + 5]) << 16 |
       static_cast<std::uint32_t>(b[off + 6]) << 8 | b[off + 7];
  f.payload = b.subspan(off + 8, total - off - 8);
  return true;
}

}  // namespace

void Reassembler::Expire(Clock::time_point now) {
  // Age counts from the set's first piece and later pieces do not renew it, so a slow trickle
  // cannot keep a set alive.
  std::erase_if(sets_, [&](const Set& s) { return now - s.first > l_.timeout; });
}

Reassembler::Set* Reassembler::Find(const Key& k, Clock::time_point now) {
  for (auto& s : sets_)
    if (s.key == k) return &s;
  if (sets_.size() >= l_.maxSets) {
    // Room for the newest: under a flood of pieces that never complete the
    // recent datagrams still have a chance, the flooder's old ones go.
    auto oldest = std::min_element(sets_.begin(), sets_.end(),
                                   [](const Set& a, const Set& b) { return a.first < b.first; });
    sets_.erase(oldest);
  }
  Set& s = sets_.emplace_back();
  s.key = k;
  s.first = now;
  return &s;
}

// Keeps s.pieces sorted by offset and free of overlaps, so checking the two neighbours of the
// insertion point is enough. A false return means the piece conflicts with the set, and Add then
// erases the set.
bool Reassembler::Place(Set& s, std::size_t off, std::span<const std::uint8_t> payload, bool more, bool& dup) {
  dup = false;
  const std::size_t end = off + payload.size();
  if (payload.empty() && more) return false;
  if (more && payload.size() % 8 != 0) return false;  // only the last piece may end off the 8-byte grid
  if (s.haveLast && end > s.total) return false;
  if (!more) {
    if (s.haveLast && s.total != end) return false;
    // A last piece may arrive early or late, but it must not end before data already held.
    if (!s.pieces.empty() && s.pieces.back().off + s.pieces.back().len > end) return false;
  }
  auto at = std::lower_bound(s.pieces.begin(), s.pieces.end(), off, [](const Piece& p, std::size_t o) { return p.off < o; });
  if (at != s.pieces.end() && at->off == off && at->len == payload.size()) {
    // A repeat of a piece we hold: keep the first copy unless it differs.
    dup = std::equal(payload.begin(), payload.end(), s.data.begin() + static_cast<std::ptrdiff_t>(off));
    return dup;
  }
  if (at != s.pieces.end() && at->off < end) return false;
  // With 0..1480 held, a piece at 1472 is refused here because it would overwrite 8 bytes.
  if (at != s.pieces.begin() && std::prev(at)->off + std::prev(at)->len > off) return false;
  // Gaps left by missing pieces are zero-filled for now; Complete keeps them from being emitted.
  if (s.data.size() < end) s.data.resize(end);
  std::copy(payload.begin(), payload.end(), s.data.begin() + static_cast<std::ptrdiff_t>(off));
  s.pieces.insert(at, Piece{off, payload.size()});
  if (!more) {
    s.haveLast = true;
    s.total = end;
  }
  return true;
}

bool Reassembler::Complete(const Set& s) const {
  // An empty header means the offset-zero piece has not arrived yet.
  if (!s.haveLast || s.header.empty()) return false;
  std::size_t next = 0;
  for (const Piece& p : s.pieces) {
    if (p.off != next) return false;
    next += p.len;
  }
  return next == s.total;
}

void Reassembler::Emit(const Set& s, std::vector<std::uint8_t>& out) const {
  out.resize(s.header.size() + s.total);
  std::copy(s.header.begin(), s.header.end(), out.begin());
  std::copy(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(s.total),
            out.begin() + static_cast<std::ptrdiff_t>(s.header.size()));
  std::uint8_t* h = out.data();
  if (!s.key.v6) {
    Put16(h + 2, static_cast<std::uint16_t>(out.size()));
    Put16(h + 6, 0);
    // The checksum covers its own field, which must be zero while summing.
    Put16(h + 10, 0);
    Put16(h + 10, Checksum({h, s.header.size()}));
  } else {
    // The fragment header is not copied, so the byte that named it must now name what followed it.
    h[s.nextAt] = s.nextHeader;
    Put16(h + 4, static_cast<std::uint16_t>(out.size() - 40));
  }
}

Reassembler::Status Reassembler::Add(std::span<const std::uint8_t> pkt, Clock::time_point now,
                                     std::vector<std::uint8_t>& out) {
  Expire(now);
  Fragment f;
  Key k;
  if (pkt.empty()) return Status::kDropped;
  if ((pkt[0] >> 4) == 4) {
    if (!ReadV4(pkt, f, k.id, k.proto)) return Status::kDropped;
  } else {
    k.v6 = true;
    if (!ReadV6(pkt, f, k.id)) return Status::kDropped;
  }
  // The whole datagram must still fit an IP length field.
  const std::size_t lengthBase = k.v6 ? 40 : 0;
  // Checked before Place, which sizes its buffer from the offset. An IPv4 piece with a 20-byte
  // header, offset 65512 and 8 bytes makes 65540 and is dropped.
  if (f.headerLen - lengthBase + f.off + f.payload.size() > kMaxIpLength) return Status::kDropped;
  // Size() depends on v6, so the flags must be set before the addresses are copied.
  k.src.v6 = k.dst.v6 = k.v6;
  std::memcpy(k.src.b.data(), pkt.data() + (k.v6 ? 8 : 12), k.src.Size());
  std::memcpy(k.dst.b.data(), pkt.data() + (k.v6 ? 24 : 16), k.dst.Size());

  Set* s = Find(k, now);
  bool dup = false;
  if (!Place(*s, f.off, f.payload, f.more, dup)) {
    sets_.erase(sets_.begin() + (s - sets_.data()));
    return Status::kDropped;
  }
  if (dup) return Status::kPending;
  if (f.off == 0) {
    s->header.assign(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(f.headerLen));
    s->nextAt = f.nextAt;
    s->nextHeader = f.nextHeader;
  }
  if (!Complete(*s)) return Status::kPending;
  // Checked again because the kept header may be longer than the last piece's: 20 + 65515 passes
  // above, but a 60-byte first header makes 65575.
  bool fits = s->header.size() - lengthBase + s->total <= kMaxIpLength;
  if (fits) Emit(*s, out);
  sets_.erase(sets_.begin() + (s - sets_.data()));
  return fits ? Status::kDone : Status::kDropped;
}

}  // namespace qorv::core::tun
