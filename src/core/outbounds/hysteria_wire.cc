/*
 * Turns requests and datagrams into bytes and reads replies back, with PutVarint and GetVarint
 * supplying the length fields on both sides. Outgoing datagrams are cut up by EncodeUdp; incoming
 * ones go through ParseUdpMessage first and then Reassembler::Add, which relies on the fragment
 * checks made there. State that outlives a call is limited to the Reassembler's unfinished packets
 * and a per-thread random generator for padding.
 */
#include "core/outbounds/hysteria_wire.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace qorv::core::hysteria {

// The top two bits of the first byte give the size: 00, 01, 10, 11 for 1, 2, 4, 8 bytes, the rest
// being big-endian value bits. 0x401 needs two bytes and becomes 0x44 0x01. The value must be
// below 2^62, or it would run into those size bits.
void PutVarint(std::string& out, std::uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(static_cast<char>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<char>(0x40 | (v >> 8)));
    out.push_back(static_cast<char>(v & 0xff));
  } else if (v < (1ull << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

bool GetVarint(std::string_view in, std::size_t& pos, std::uint64_t& v) {
  if (pos >= in.size()) return false;
  auto b = static_cast<unsigned char>(in[pos]);
  std::size_t len = std::size_t{1} << (b >> 6);
  // Checked before anything is written, so on failure both pos and v keep their old values.
  if (in.size() - pos < len) return false;
  v = b & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = v << 8 | static_cast<unsigned char>(in[pos + i]);
  pos += len;
  return true;
}

namespace {

std::string Padding(std::size_t n) {
  // Padding only hides lengths; it needs no secrecy, only variety.
  thread_local std::mt19937 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string p(n, '\0');
  // The bounds are inclusive and sizeof counts the closing NUL: 63 - 2 = 61, the index of the last
  // real character.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  for (auto& c : p) c = kChars[pick(rng)];
  return p;
}

}  // namespace

std::string TcpRequest(std::string_view address, std::size_t paddingLength) {
  std::string out;
  PutVarint(out, kTcpRequestId);
  PutVarint(out, address.size());
  out.append(address);
  PutVarint(out, paddingLength);
  out += Padding(paddingLength);
  return out;
}

// Keeps no progress between calls: after a 0 the caller passes the same bytes again with more
// appended. The bytes 00 02 'o' 'k' 00 give ok, the message "ok" and a return of 5.
std::size_t ParseTcpResponse(std::string_view in, TcpResponse& out) {
  if (in.empty()) return 0;
  auto status = static_cast<unsigned char>(in[0]);
  if (status > 1) return kMalformed;
  std::size_t pos = 1;
  std::uint64_t len = 0;
  if (!GetVarint(in, pos, len)) return 0;
  // The limit comes before the wait for more bytes, so an oversized length fails at once instead
  // of making the caller buffer for it.
  if (len > kMaxMessage) return kMalformed;
  if (in.size() - pos < len) return 0;
  std::string message(in.substr(pos, len));
  pos += len;
  if (!GetVarint(in, pos, len)) return 0;
  if (len > kMaxPadding) return kMalformed;
  if (in.size() - pos < len) return 0;
  pos += len;
  // out is filled only once the padding is complete too, so 0 and kMalformed leave it untouched.
  out.ok = status == 0;
  out.message = std::move(message);
  return pos;
}

// On false, out may already be partly overwritten. On true, payload still points into in, which
// must outlive its use.
bool ParseUdpMessage(std::string_view in, UdpMessage& out) {
  if (in.size() < 8) return false;
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  out.session = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  out.packet = static_cast<std::uint16_t>(u(4) << 8 | u(5));
  out.fragment = static_cast<std::uint8_t>(u(6));
  out.fragments = static_cast<std::uint8_t>(u(7));
  // Reassembler::Add indexes its parts by fragment without a check of its own, so this bound must
  // hold.
  if (out.fragments == 0 || out.fragment >= out.fragments) return false;
  std::size_t pos = 8;
  std::uint64_t len = 0;
  if (!GetVarint(in, pos, len) || len == 0 || len > kMaxAddress || in.size() - pos < len) return false;
  out.address.assign(in.substr(pos, len));
  out.payload = in.substr(pos + len);
  return true;
}

std::vector<std::string> EncodeUdp(std::uint32_t session, std::uint16_t packet, std::string_view address,
                                   std::string_view payload, std::size_t maxMessage) {
  std::string head;
  for (int i = 3; i >= 0; --i) head.push_back(static_cast<char>((session >> (8 * i)) & 0xff));
  head.push_back(static_cast<char>(packet >> 8));
  head.push_back(static_cast<char>(packet & 0xff));
  std::string addr;
  PutVarint(addr, address.size());
  addr.append(address);
  // The 2 stands for the fragment index and count bytes, added per message in the loop.
  const std::size_t overhead = head.size() + 2 + addr.size();
  if (maxMessage <= overhead) return {};
  const std::size_t room = maxMessage - overhead;
  // Rounds up, and an empty payload still yields one message. With a 10-byte address the overhead
  // is 6 + 2 + 11 = 19, so maxMessage 1200 leaves 1181, and 3000 bytes split into 1181, 1181 and
  // 638.
  std::size_t count = payload.empty() ? 1 : (payload.size() + room - 1) / room;
  if (count > 255) return {};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string m = head;
    m.push_back(static_cast<char>(i));
    m.push_back(static_cast<char>(count));
    m += addr;
    m.append(payload.substr(std::min(payload.size(), i * room), room));
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::string> Reassembler::Add(const UdpMessage& m) {
  if (m.fragments == 1) return std::string(m.payload);
  // Matches on the packet number alone, not the session, so one Reassembler should be fed a single
  // session.
  auto it = std::find_if(partial_.begin(), partial_.end(), [&](const Partial& p) { return p.packet == m.packet; });
  // A different fragment count means the number now belongs to another packet; the old parts
  // cannot be joined with it.
  if (it != partial_.end() && it->count != m.fragments) {
    partial_.erase(it);
    it = partial_.end();
  }
  if (it == partial_.end()) {
    if (partial_.size() >= kKeep) partial_.pop_front();
    Partial p;
    p.packet = m.packet;
    p.count = m.fragments;
    p.parts.resize(m.fragments);
    partial_.push_back(std::move(p));
    it = std::prev(partial_.end());
  }
  auto& slot = it->parts[m.fragment];
  if (slot) return std::nullopt;  // a duplicate
  // Copied because the payload view may not outlive this call.
  slot = std::string(m.payload);
  // have counts filled slots, duplicates excluded, so reaching count means each part below has a
  // value, whatever order they arrived in.
  if (++it->have < it->count) return std::nullopt;
  std::string whole;
  for (auto& part : it->parts) whole += *part;
  partial_.erase(it);
  return whole;
}

std::optional<std::uint64_t> ParseBandwidth(std::string_view text) {
  std::string t;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // An engaged optional holding 0, distinct from the nullopt of bad text.
  if (t.empty()) return 0;
  std::size_t digits = 0;
  while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
  // Fifteen digits fit in 64 bits, so stoull cannot throw.
  if (digits == 0 || digits > 15) return std::nullopt;
  std::uint64_t n = std::stoull(t.substr(0, digits));
  std::string unit = t.substr(digits);
  // What remains is the bare prefix. Case is already folded, so "MB" counts as megabits: "20 MB"
  // gives 2,500,000 bytes per second.
  if (unit.ends_with("bps")) unit.resize(unit.size() - 3);
  else if (unit.ends_with("b")) unit.resize(unit.size() - 1);
  std::uint64_t scale = 1;
  if (unit == "k") scale = 1000;
  else if (unit == "m") scale = 1000 * 1000;
  else if (unit == "g") scale = 1000ull * 1000 * 1000;
  else if (unit == "t") scale = 1000ull * 1000 * 1000 * 1000;
  else if (!unit.empty()) return std::nullopt;
  std::uint64_t bits = n * scale;
  // Zero passes, but a nonzero rate under 65535 bits per second is refused like unreadable text.
  if (bits != 0 && bits < 65535) return std::nullopt;
  return bits / 8;
}

}  // namespace qorv::core::hysteria
